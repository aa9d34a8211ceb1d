// Test helpers of the receipt road and the sync routes: the real emulator as a child process,
// the `api` service as a child process, a free loopback port, a scratch directory, and the
// form posts of the POS.
#pragma once

#include <gtest/gtest.h>

#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "orvane/common/lib/netio/net.h"
#include "orvane/common/lib/testenv/testenv.h"

namespace quorvel::rest::road {

using Json = nlohmann::json;

// Scratch directories, removed at the end, and loopback ports that were free a moment ago.
using ::orvane::common::lib::testenv::FreePort;
using ::orvane::common::lib::testenv::TempDir;

// A child process whose standard output and error are collected; ended (by its own pid) at the end.
class Child {
 public:
  explicit Child(std::vector<std::string> argv) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 1);
      ::dup2(fds[1], 2);
      ::close(fds[0]);
      ::close(fds[1]);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    reader_ = std::thread([this, fd = fds[0]] {
      char buf[4096];
      for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        std::lock_guard l(mu_);
        if (n <= 0) {
          done_ = true;
          cv_.notify_all();
          break;
        }
        out_.append(buf, static_cast<std::size_t>(n));
        cv_.notify_all();
      }
      ::close(fd);
    });
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (reader_.joinable()) reader_.join();
  }
  // Waits until the output holds `text`; returns the output from `text` to the line end ("" on time-out or exit).
  std::string WaitFor(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::unique_lock l(mu_);
    std::size_t at = std::string::npos;
    cv_.wait_for(l, limit, [&] { return (at = out_.find(text)) != std::string::npos || done_; });
    if (at == std::string::npos) return {};
    const std::size_t end = out_.find('\n', at);
    return out_.substr(at, end == std::string::npos ? std::string::npos : end - at);
  }
  std::string Output() {
    std::lock_guard l(mu_);
    return out_;
  }

 private:
  pid_t pid_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;
  bool done_ = false;
};

// The emulator command on a free loopback port, answering without delay.
class Emulator {
 public:
  Emulator() : child_({ORV_QUORVEL_BIN, "devtool", "fiscal-drive-emulator", "-l", "127.0.0.1:0", "-d", "0ms"}) {
    const std::string line = child_.WaitFor("Server is listening on ");
    EXPECT_FALSE(line.empty()) << child_.Output();
    address_ = line.substr(std::string("Server is listening on ").size());
    while (!address_.empty() && (address_.back() == '"' || address_.back() == '\r' || address_.back() == ' ')) {
      address_.pop_back();
    }
  }
  const std::string& Address() const { return address_; }
  Child& Process() { return child_; }

 private:
  Child child_;
  std::string address_;
};

// A POS-side client of a service at 127.0.0.1:port.
class Pos {
 public:
  explicit Pos(int port) : port_(port) {}

  struct Answer {
    int Status = 0;
    Json Body;
  };

  Answer Form(const std::string& path, const httplib::Params& form = {}, const httplib::Headers& headers = {}) {
    httplib::Client c("127.0.0.1", port_);
    c.set_connection_timeout(10);
    c.set_read_timeout(60);
    auto r = c.Post(path, headers, form);
    return Decode(r);
  }
  Answer JSONBody(const std::string& path, const Json& body) {
    httplib::Client c("127.0.0.1", port_);
    c.set_connection_timeout(10);
    c.set_read_timeout(60);
    auto r = c.Post(path, body.dump(), "application/json");
    return Decode(r);
  }

 private:
  static Answer Decode(const httplib::Result& r) {
    Answer a;
    if (!r) {
      ADD_FAILURE() << "no answer: " << httplib::to_string(r.error());
      return a;
    }
    a.Status = r->status;
    a.Body = Json::parse(r->body, nullptr, false);
    return a;
  }
  int port_;
};

}  // namespace quorvel::rest::road
