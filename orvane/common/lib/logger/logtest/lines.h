// Test support (header only; linked by tests through TEST_DEPS): the process logger's output
// kept while in scope.
//
// `Lines` points the process logger at a buffer and sets its level; the destructor puts the
// previous writer and level back. `Get` reads the logfmt lines back as "level: msg" with the
// msg unquoted and unescaped.
//
// Thread safety: the buffer takes writes from any thread; construct and destroy on the test's
// thread, with no other `Lines` alive.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "orvane/common/lib/logger/logger.h"

namespace orvane::common::lib::logger::logtest {

class Lines {
 public:
  explicit Lines(int level = TraceLevel) : prev_(Out()), level_(GetLevel()), sink_(std::make_shared<Sink>()) {
    Log().SetOutput(sink_);
    SetLevel(level);
  }
  ~Lines() {
    Log().SetOutput(prev_);
    SetLevel(level_);
  }
  Lines(const Lines&) = delete;
  Lines& operator=(const Lines&) = delete;

  // Everything written so far, as written.
  std::string Text() const {
    std::lock_guard l(sink_->mu);
    return sink_->text;
  }

  // Every line as "level: msg"; with `level` given, only that level's lines, as "msg".
  std::vector<std::string> Get(std::string_view level = "") const {
    const std::string text = Text();
    std::vector<std::string> out;
    static const std::regex re(R"re(level=(\w+) msg=(?:"((?:[^"\\]|\\.)*)"|(\S*)))re");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it) {
      if (!level.empty() && (*it)[1].str() != level) continue;
      const std::string msg = (*it)[2].matched ? (*it)[2].str() : (*it)[3].str();
      std::string unescaped;
      for (std::size_t i = 0; i < msg.size(); ++i) {
        if (msg[i] == '\\' && i + 1 < msg.size()) ++i;
        unescaped += msg[i];
      }
      out.push_back((level.empty() ? (*it)[1].str() + ": " : "") + unescaped);
    }
    return out;
  }
  // Whether some line is exactly `line` ("level: msg").
  bool Has(const std::string& line) const {
    for (const auto& l : Get()) {
      if (l == line) return true;
    }
    return false;
  }
  // The number of lines ("level: msg") that start with `prefix`.
  std::size_t Count(const std::string& prefix) const {
    std::size_t n = 0;
    for (const auto& l : Get()) n += l.rfind(prefix, 0) == 0;
    return n;
  }
  // Count(prefix) once it has reached `n`, or when `limit` has passed, whichever comes first: for
  // lines another thread writes after the event the test has seen.
  std::size_t WaitCount(const std::string& prefix, std::size_t n,
                        std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const std::size_t c = Count(prefix);
      if (c >= n || std::chrono::steady_clock::now() >= end) return c;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

 private:
  struct Sink : Writer {
    bool Write(std::string_view data) override {
      std::lock_guard l(mu);
      text.append(data);
      return true;
    }
    std::mutex mu;
    std::string text;
  };
  std::shared_ptr<Writer> prev_;
  int level_;
  std::shared_ptr<Sink> sink_;
};

}  // namespace orvane::common::lib::logger::logtest
