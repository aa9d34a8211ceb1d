// Test helpers of the remote-terminal server: a scripted card holder on a real mutual-TLS
// connection, and a capture of the logger's lines.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "orvane/common/lib/logger/logger.h"
#include "orvane/common/lib/logger/logtest/lines.h"
#include "orvane/common/lib/netio/net.h"
#include "orvane/common/lib/smartcard/cardtest/scripted_card.h"
#include "orvane/common/lib/tlsman/conn.h"
#include "orvane/registrator/cardclient/cardclient.h"
#include "quorvel/tlsmanager/testpki_test.h"

namespace quorvel::remote_terminal::testing {

namespace tlsman = ::orvane::common::lib::tlsman;
namespace netio = ::orvane::common::lib::netio;
namespace cardclient = ::orvane::registrator::cardclient;
namespace codec = ::orvane::common::lib::codec;
namespace errors = ::orvane::common::lib::errors;
namespace logger = ::orvane::common::lib::logger;
using Bytes = std::vector<std::uint8_t>;

using ::orvane::common::lib::smartcard::cardtest::Cat;
using ::orvane::common::lib::smartcard::cardtest::Hex;

// An answer whose ErrorMessage is this is written as its Response bytes alone (no record).
inline const std::string kRaw = "\x01raw";

// A card holder: dials the server with `config`, then answers each request with `answer`
// (none: it stays silent until the server closes; kRaw: raw bytes). Runs on its own thread until the stream
// ends; records the requests.
class Holder {
 public:
  using Answer = std::function<std::optional<cardclient::CardResponse>(const cardclient::CardRequest&)>;

  Holder(const tlsman::Config& config, int port, Answer answer) : answer_(std::move(answer)) {
    auto fd = netio::DialTCP("127.0.0.1:" + std::to_string(port), std::chrono::seconds(10));
    EXPECT_TRUE(fd.has_value());
    conn_ = tlsman::Conn::Client(*fd, config, "127.0.0.1").value();
    local_ = netio::LocalAddr(conn_->Fd());
    handshake_ = conn_->Handshake(tlsman::Conn::Clock::now() + std::chrono::seconds(20));
    conn_->SetDeadline(tlsman::Conn::Clock::time_point::max());
    thread_ = std::thread([this] { Serve(); });
  }
  ~Holder() {
    conn_->Shutdown();
    if (thread_.joinable()) thread_.join();
  }

  // Waits until the server closed the stream (or it failed); the error that ended it.
  errors::Error Wait() {
    if (thread_.joinable()) thread_.join();
    return end_;
  }
  std::vector<cardclient::CardRequest> Requests() {
    std::lock_guard l(mu_);
    return requests_;
  }
  // Waits until `n` requests arrived; false after 20 s.
  bool WaitRequests(std::size_t n) {
    std::unique_lock l(mu_);
    return arrived_.wait_for(l, std::chrono::seconds(20), [&] { return requests_.size() >= n; });
  }
  // The holder's own address: the reader's name on the server.
  const std::string& Local() const { return local_; }
  const errors::Result<>& HandshakeResult() const { return handshake_; }

 private:
  void Serve() {
    if (!handshake_) {
      end_ = handshake_.error();
      return;
    }
    cardclient::RecordDecoder dec(*conn_);
    cardclient::RecordEncoder enc(*conn_);
    for (;;) {
      auto req = dec.DecodeRequest();
      if (!req) {
        end_ = req.error();
        return;
      }
      {
        std::lock_guard l(mu_);
        requests_.push_back(*req);
        arrived_.notify_all();
      }
      auto resp = answer_(*req);
      if (!resp) continue;  // silent: the next read waits for the server to give up
      if (resp->ErrorMessage == kRaw) {
        conn_->Write(resp->Response);
        continue;
      }
      if (auto r = enc.Encode(*resp); !r) {
        end_ = r.error();
        return;
      }
    }
  }

  Answer answer_;
  std::unique_ptr<tlsman::Conn> conn_;
  std::string local_;
  errors::Result<> handshake_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable arrived_;
  std::vector<cardclient::CardRequest> requests_;
  errors::Error end_;
};

// The logger's lines while in scope.
using Lines = ::orvane::common::lib::logger::logtest::Lines;

}  // namespace quorvel::remote_terminal::testing
