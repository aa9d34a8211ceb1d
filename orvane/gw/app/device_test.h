// Test support of the gateway: a device's side of one exchange over loopback TCP (a format-6
// request out, the answer frame in), and requests as devices send them.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "orvane/common/lib/codec/terminal_id.h"
#include "orvane/common/lib/netio/fd_stream.h"
#include "orvane/common/lib/netio/net.h"
#include "orvane/common/lib/tlv/tlv.h"
#include "orvane/gw/message/frame.h"
#include "orvane/gw/message/message6/message6.h"

namespace orvane::gw::app::devicetest {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
namespace message6 = ::orvane::gw::message::message6;
namespace codec = ::orvane::common::lib::codec;
namespace netio = ::orvane::common::lib::netio;
namespace tlv = ::orvane::common::lib::tlv;

// A request of terminal `tid` whose files are of `types` (version 1, a small body each).
inline Bytes Request6(const std::vector<std::uint8_t>& types, const std::string& tid = "UZ123456789012",
                      std::uint8_t version = 6) {
  message6::Request r;
  r.TerminalID = codec::NewTerminalIDFromString(tid).value();
  r.LocalTime = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  r.SenderInfo = message6::SenderInfo{.Name = "pos", .SN = "sn-1", .Version = "1.0"};
  for (std::uint8_t t : types) r.Files.push_back(message6::File{.Type = t, .Version = 1, .Body = {t, 0xAA}});
  auto f = r.Frame(version).value();
  auto b = f.Bytes();
  return Bytes(b.begin(), b.end());
}

// What the device got back.
struct Reply {
  Bytes Raw;                                // every byte read until the gateway closed
  std::optional<message6::Response> Frame;  // the answer, when it decodes
};

// Decodes a format-6 (or format-5) answer frame.
inline std::optional<message6::Response> DecodeResponse(const Bytes& raw) {
  struct In : codec::Reader {
    const Bytes& b;
    std::size_t at = 0;
    explicit In(const Bytes& bytes) : b(bytes) {}
    codec::IOResult Read(std::span<std::uint8_t> buf) override {
      if (at >= b.size()) return {0, codec::ErrEOF()};
      const std::size_t n = std::min(buf.size(), b.size() - at);
      std::copy_n(b.begin() + static_cast<std::ptrdiff_t>(at), n, buf.begin());
      at += n;
      return {n, {}};
    }
  } in(raw);
  ::orvane::gw::message::Message6 m;
  if (!raw.empty() && raw[0] == 5) m.Version = 5;
  if (auto [n, err] = m.Read(in, 0, false); !err.IsNil()) return std::nullopt;
  auto children = tlv::Decode(m.TlvBody);
  if (!children) return std::nullopt;
  message6::Response r;
  tlv::UTags unknown;
  if (!r.UnmarshalTLV(*children, ::orvane::gw::message::ResponseTag, unknown)) return std::nullopt;
  return r;
}

// Reads what the gateway sends on `fd` until it closes (at most 20 s).
inline Bytes ReadToEnd(int fd) {
  netio::FdStream s(fd);
  s.SetReadDeadline(netio::FdStream::Clock::now() + 20s);
  Bytes out;
  std::uint8_t buf[4096];
  for (;;) {
    auto [n, err] = s.Read(buf);
    out.insert(out.end(), buf, buf + n);
    if (!err.IsNil()) return out;
  }
}

// Sends `bytes` to the gateway at `address` (the sending side shut afterwards when `shut`),
// then reads until the gateway closes, at most `limit`.
inline Reply Exchange(const std::string& address, const Bytes& bytes, bool shut = true,
                      std::chrono::milliseconds limit = 20s) {
  Reply out;
  auto fd = netio::DialTCP(address, 5s);
  EXPECT_TRUE(fd.has_value()) << address;
  if (!fd) return out;
  netio::FdStream s(*fd);
  s.SetDeadline(netio::FdStream::Clock::now() + limit);
  if (!bytes.empty()) {
    EXPECT_TRUE(s.Write(bytes).second.IsNil());
  }
  if (shut) ::shutdown(*fd, SHUT_WR);
  std::uint8_t buf[4096];
  for (;;) {
    auto [n, err] = s.Read(buf);
    out.Raw.insert(out.Raw.end(), buf, buf + n);
    if (!err.IsNil()) break;
  }
  ::close(*fd);
  out.Frame = DecodeResponse(out.Raw);
  return out;
}

}  // namespace orvane::gw::app::devicetest
