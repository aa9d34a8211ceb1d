// Test support of package handler: a device exchange over a socket pair (or loopback TCP) with
// a handler on the server end, and a fake API service on the in-process bus that records the
// requests and "ip.stats" messages it sees and answers as told.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "orvane/bus/bus/records.h"
#include "orvane/common/lib/netio/fd_stream.h"
#include "orvane/common/lib/netio/net.h"
#include "orvane/common/lib/tlv/tlv.h"
#include "orvane/gw/handler/handler.h"
#include "orvane/gw/message/frame.h"
#include "orvane/test-server/service/local_bus.h"

namespace orvane::gw::handler {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
namespace bus = ::orvane::bus::bus;
namespace tlv = ::orvane::common::lib::tlv;
namespace message = ::orvane::gw::message;
namespace service = ::orvane::test_server::service;

inline Bytes Hex(std::string_view h) {
  Bytes out;
  auto nib = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  std::string d;
  for (char c : h) {
    if (c != ' ') d.push_back(c);
  }
  for (std::size_t i = 0; i + 1 < d.size(); i += 2) out.push_back(static_cast<std::uint8_t>(nib(d[i]) << 4 | nib(d[i + 1])));
  return out;
}

// The headers of one message as the fake saw them.
using Headers = std::map<std::string, std::vector<std::string>>;

inline Headers HeadersOf(const pubsub::Message& m, std::initializer_list<std::string_view> keys) {
  Headers h;
  for (auto k : keys) {
    auto v = m.GetHeaders(k);
    if (!v.empty()) h[std::string(k)] = v;
  }
  return h;
}

// The API service as the handlers meet it on the bus.
class FakeAPI {
 public:
  enum class Mode { Answer, ErrorHeader, Garbage, Absent, Raw };

  explicit FakeAPI(Mode mode = Mode::Answer) : bus_(service::NewLocalBus()), mode_(mode) {
    if (mode != Mode::Absent) {
      for (std::string_view subject : {"message6.request", "message5.request"}) {
        EXPECT_TRUE(bus_->Subscribe(subject, [this](const pubsub::MessagePtr& m) { Serve(m); }).has_value());
      }
    }
    EXPECT_TRUE(bus_->Subscribe("ip.stats", [this](const pubsub::MessagePtr& m) {
      std::lock_guard l(mu_);
      stats_.push_back(HeadersOf(*m, {"ip-addr", "closed-by", "error", "terminal-id"}));
      cv_.notify_all();
    }).has_value());
  }
  ~FakeAPI() { bus_->Wait(5s); }

  std::shared_ptr<service::localBus> Bus() const { return bus_; }
  void SetReply(bus::Response r) { reply_ = std::move(r); }
  void SetErrorText(std::string t) { error_ = std::move(t); }
  void SetRawBody(Bytes b) { raw_ = std::move(b); }

  // Every request decoded, with its subject and headers.
  struct Seen {
    std::string Subject;
    Headers Head;
    bus::Request Request;
  };
  std::vector<Seen> Requests() {
    std::lock_guard l(mu_);
    return requests_;
  }
  // The "ip.stats" messages, once every handler thread of the bus has ended.
  std::vector<Headers> Stats() {
    EXPECT_TRUE(bus_->Wait(5s));
    std::lock_guard l(mu_);
    return stats_;
  }

 private:
  void Serve(const pubsub::MessagePtr& m) {
    auto req = bus::Unmarshal<bus::Request>(m->GetBody());
    EXPECT_TRUE(req.has_value());
    {
      std::lock_guard l(mu_);
      requests_.push_back({m->GetSubject(), HeadersOf(*m, {"client-tcp-addr", "id"}), req ? *req : bus::Request{}});
    }
    auto reply = bus_->Message("");
    switch (mode_) {
      case Mode::Answer:
        reply->SetBody(bus::Marshal(reply_).value());
        break;
      case Mode::ErrorHeader:
        reply->AddHeader("error", error_);
        break;
      case Mode::Garbage:
        reply->SetBody({1, 2, 3});
        break;
      case Mode::Raw:
        reply->SetBody(raw_);
        break;
      case Mode::Absent:
        break;
    }
    (void)m->Respond(reply);
  }

  std::shared_ptr<service::localBus> bus_;
  Mode mode_;
  bus::Response reply_;
  std::string error_;
  Bytes raw_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Seen> requests_;
  std::vector<Headers> stats_;
};

// What one exchange gave.
struct Outcome {
  std::string Reason;  // the handler's close reason
  Bytes Answer;        // every byte the device read before the connection closed
};

struct ExchangeOptions {
  // The server's read deadline, from the start (the gateway's ReadTimeout).
  std::chrono::milliseconds ReadTimeout = 5s;
  // Shut the device's sending side after the bytes (else it stays open, silent).
  bool Shutdown = true;
  // The device reads the answer; when false it never reads and keeps the socket open until the
  // handler has returned.
  bool DeviceReads = true;
  // Close the device's socket right after sending (before the handler answers).
  bool CloseAfterSend = false;
};

// Runs `h.Handle` on the server end of a connected pair, as the gateway does after it took the
// version byte off the stream; the device end sends `frame` (version byte included).
template <class H>
inline Outcome ExchangeOver(int server, int device, const H& h, const Bytes& frame, const ExchangeOptions& o) {
  Outcome out;
  std::thread serve([&] {
    netio::FdStream s(server);
    s.SetReadDeadline(netio::FdStream::Clock::now() + o.ReadTimeout);
    std::uint8_t version = 0;
    auto [n, err] = s.Read({&version, 1});
    out.Reason = err.IsNil() ? h.Handle(s) : "read-error";
    ::close(server);
  });
  netio::FdStream d(device);
  d.SetDeadline(netio::FdStream::Clock::now() + 20s);
  if (!frame.empty()) {
    auto [n, err] = d.Write(frame);
    EXPECT_TRUE(err.IsNil()) << err.Text();
  }
  if (o.CloseAfterSend) {
    ::close(device);
    serve.join();
    return out;
  }
  if (o.Shutdown) ::shutdown(device, SHUT_WR);
  if (!o.DeviceReads) {
    serve.join();
    ::close(device);
    return out;
  }
  std::uint8_t buf[4096];
  for (;;) {
    auto [n, err] = d.Read(buf);
    out.Answer.insert(out.Answer.end(), buf, buf + n);
    if (!err.IsNil()) break;
  }
  serve.join();
  ::close(device);
  return out;
}

template <class H>
inline Outcome Exchange(const H& h, const Bytes& frame, const ExchangeOptions& o = {}) {
  int sv[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  return ExchangeOver(sv[0], sv[1], h, frame, o);
}

// The same over loopback TCP, so that the device has an address.
template <class H>
inline Outcome ExchangeTCP(const H& h, const Bytes& frame, std::string& device_addr) {
  const int listener = netio::ListenTCP("127.0.0.1:0").value();
  const int device = netio::DialTCP(netio::LocalAddr(listener), 5000ms).value();
  const int server = netio::AcceptTCP(listener).value();
  ::close(listener);
  device_addr = netio::LocalAddr(device);
  return ExchangeOver(server, device, h, frame, {});
}

// ---- requests ----

const Bytes kTerminalID = {'U', 'Z', 0x12, 0x34, 0x56, 0x78, 0x90, 0x12};
const Bytes kTestTerminalIDBytes = {'Z', 'Z', 0, 0, 0, 0, 0, 0};
const Bytes kLocalTime = Hex("20 25 03 05 54 09 00 52");

// A request element's value, built element by element: what `build` adds to it.
inline Bytes Frame(std::uint8_t version, std::uint8_t tag, const std::function<void(tlv::Builder&)>& build) {
  auto f = message::BuildFrame(version, tag, 0, build);
  EXPECT_TRUE(f.has_value());
  auto b = f->Bytes();
  return Bytes(b.begin(), b.end());
}

inline void AddFile(tlv::Builder& b, std::uint8_t type, const Bytes& body) {
  const std::uint8_t t[] = {type};
  const std::uint8_t v[] = {1};
  b.Open(0x8F).Add(0x01, t).Add(0x02, v).Add(0x04, body).Close();
}

// A well-formed request with `files` small files.
inline Bytes Request(std::uint8_t version, int files, const Bytes& terminal_id = kTerminalID) {
  return Frame(version, message::RequestTag, [&](tlv::Builder& b) {
    b.Add(0x01, terminal_id).Add(0x02, kLocalTime);
    b.Open(0x81).Add(0x01, std::string_view("pos")).Add(0x02, std::string_view("sn-1")).Add(0x03, std::string_view("1.0")).Close();
    for (int i = 0; i < files; ++i) AddFile(b, 1, {static_cast<std::uint8_t>(i), 0xAA});
  });
}

// The status-only answer of `code` in format `version`, built by hand.
inline Bytes StatusFrame(std::uint8_t version, std::uint8_t code) {
  return Frame(version, message::ResponseTag, [&](tlv::Builder& b) {
    const std::uint8_t c[] = {code};
    const std::uint8_t z[] = {0};
    b.Open(0x81).Add(0x01, c).Add(0x02, z).Close();
  });
}

}  // namespace
}  // namespace orvane::gw::handler
