// The client's TCP address as the operator's services find it in a header text.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace orvane::common::lib::codec {

struct TCPAddr {
  std::array<std::uint8_t, 4> IP{};
  int Port = 0;

  // The address in dotted decimal ("10.1.2.3").
  std::string IPString() const;
  // "10.1.2.3:4567".
  std::string String() const;
};

// The leftmost match of "([0-9]{1,3})\.([0-9]{1,3})\.([0-9]{1,3})\.([0-9]{1,3})\:([0-9]{1,5})" in
// the text gives the address and the port; text around it is ignored. Without a match, or when
// that match has a number above 255 or a port above 65535, the result is 0.0.0.0 port 0 (numbers
// are never wrapped into range). Never fails. Thread safety: pure; the expression is compiled
// once and shared read-only.
TCPAddr ConverTCPAddr(std::string_view text);

}  // namespace orvane::common::lib::codec
