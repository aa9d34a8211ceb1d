// Test helpers: the REST service on a loopback port in this process, an HTTP client for it,
// and a capture of the logger's output.
#pragma once

#include <gtest/gtest.h>

#include <httplib.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "orvane/common/lib/logger/logger.h"
#include "quorvel/rest/api.h"
#include "quorvel/rest/router.h"
#include "quorvel/rest/server.h"
#include "quorvel/terminal/terminal.h"

namespace quorvel::rest::testing {

namespace logger = ::orvane::common::lib::logger;

// Collects every line the logger (and the request log) writes.
class LogCapture : public logger::Writer {
 public:
  bool Write(std::string_view data) override {
    std::lock_guard l(mu_);
    text_ += data;
    return true;
  }
  std::string Text() {
    std::lock_guard l(mu_);
    return text_;
  }
  bool Contains(std::string_view s) { return Text().find(s) != std::string::npos; }

 private:
  std::mutex mu_;
  std::string text_;
};

// Points the logger at a fresh capture for the life of the object.
class CaptureLog {
 public:
  explicit CaptureLog(int level = logger::InfoLevel) : capture_(std::make_shared<LogCapture>()) {
    saved_level_ = logger::GetLevel();
    saved_out_ = logger::Out();
    logger::Log().SetOutput(capture_);
    logger::SetLevel(level);
  }
  ~CaptureLog() {
    logger::Log().SetOutput(saved_out_);
    logger::SetLevel(saved_level_);
  }
  LogCapture& operator*() { return *capture_; }
  LogCapture* operator->() { return capture_.get(); }

 private:
  std::shared_ptr<LogCapture> capture_;
  std::shared_ptr<logger::Writer> saved_out_;
  int saved_level_ = logger::InfoLevel;
};

// The service with all routes and the document, served on 127.0.0.1 on a thread of its own,
// its drives reached through the terminal layer at `emulator` (when given).
class TestService {
 public:
  explicit TestService(std::string emulator, ServerOptions options = {}, std::shared_ptr<sender::Sender> sender = nullptr)
      : api_(nullptr, std::move(sender), nullptr, nullptr) {
    ::quorvel::terminal::EmulatorAddress = std::move(emulator);
    ::quorvel::terminal::AcceptUnknownJavacard = true;
    ::quorvel::terminal::PromiscuousMode = false;
    Router router;
    RegisterRoutes(router, api_);
    RegisterDocs(router);
    server_ = std::make_unique<Server>(std::move(router), std::move(options));
    auto l = server_->Listen("127.0.0.1:0");
    EXPECT_TRUE(l.has_value()) << (l ? "" : l.error().Text());
  }
  // Serving starts here, so that a test can still switch to TLS first.
  void Start() {
    thread_ = std::thread([this] { result_ = server_->Serve(); });
  }
  ~TestService() {
    if (thread_.joinable()) {
      server_->Stop();
      thread_.join();
      EXPECT_FALSE(result_.has_value());
      if (!result_) {
        EXPECT_TRUE(::orvane::common::lib::errors::Is(result_.error(), ErrServerClosed));
      }
    }
  }

  Server& server() { return *server_; }
  int Port() const { return server_->Port(); }
  httplib::Client Client() const {
    httplib::Client c("127.0.0.1", Port());
    c.set_connection_timeout(10);
    c.set_read_timeout(30);
    c.set_write_timeout(10);
    return c;
  }

 private:
  Api api_;
  std::unique_ptr<Server> server_;
  std::thread thread_;
  ::orvane::common::lib::errors::Result<void> result_;
};

}  // namespace quorvel::rest::testing
