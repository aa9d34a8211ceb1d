/*
 * Finds an address and port in free text with one regular expression, then range-checks the
 * numbers.
 */
#include "orvane/common/lib/codec/tcp_addr.h"

#include <regex>

#include "orvane/common/lib/format/format.h"

namespace orvane::common::lib::codec {

std::string TCPAddr::IPString() const { return format::Sprintf("%d.%d.%d.%d", IP[0], IP[1], IP[2], IP[3]); }

std::string TCPAddr::String() const { return format::Sprintf("%s:%d", IPString(), Port); }

TCPAddr ConverTCPAddr(std::string_view text) {
  static const std::regex re(R"(([0-9]{1,3})\.([0-9]{1,3})\.([0-9]{1,3})\.([0-9]{1,3})\:([0-9]{1,5}))");
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_search(text.begin(), text.end(), m, re)) return {};
  TCPAddr a;
  for (int i = 0; i < 4; ++i) {
    const int v = std::stoi(m[i + 1].str());
    if (v > 255) return {};
    a.IP[i] = static_cast<std::uint8_t>(v);
  }
  a.Port = std::stoi(m[5].str());
  if (a.Port > 65535) return {};
  return a;
}

}  // namespace orvane::common::lib::codec
