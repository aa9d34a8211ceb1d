// Test helpers of the applet clients: a card that plays a script of expected commands and
// canned answers, and a capture of the process logger's debug lines.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "orvane/common/lib/errors/errors.h"
#include "orvane/common/lib/format/format.h"
#include "orvane/common/lib/logger/logger.h"
#include "orvane/common/lib/smartcard/smartcard.h"

namespace orvane::common::lib::applet::testing {

using Bytes = std::vector<std::uint8_t>;

// "00 A4 04 00" -> bytes; blanks are ignored.
inline Bytes Hex(std::string_view s) {
  Bytes out;
  int hi = -1;
  for (char c : s) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

inline Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// One step of a script: the command the card must receive and what it answers (`Failure` set:
// the card fails with it instead).
struct Step {
  Bytes Command;
  Bytes Answer;
  errors::Error Failure;
};

// A card that checks each command against the next step and answers it. A command past the end
// of the script, or one that differs from the step, is a test failure.
class ScriptedCard : public smartcard::Card {
 public:
  explicit ScriptedCard(std::vector<Step> script = {}) : script_(std::move(script)) {}

  void Push(Step s) { script_.push_back(std::move(s)); }
  // The commands received so far.
  const std::vector<Bytes>& Received() const { return received_; }
  bool Done() const { return next_ == script_.size(); }

  smartcard::ATR ATR() override { return smartcard::ATR{0x3B, 0x8F}; }
  errors::Result<> Disconnect() override {
    ++disconnects;
    return {};
  }
  errors::Result<std::vector<std::uint8_t>> Transmit(std::span<const std::uint8_t> command) override {
    received_.emplace_back(command.begin(), command.end());
    if (next_ >= script_.size()) {
      ADD_FAILURE() << "unexpected command " << smartcard::CommandAPDU(received_.back()).String();
      return errors::Errorf("script ended");
    }
    const Step& s = script_[next_++];
    EXPECT_EQ(smartcard::CommandAPDU(received_.back()).String(), smartcard::CommandAPDU(s.Command).String());
    EXPECT_EQ(received_.back(), s.Command);
    if (!s.Failure.IsNil()) return s.Failure;
    return s.Answer;
  }
  errors::Result<smartcard::ResponseAPDU> TransmitAPDU(const smartcard::CommandAPDU& command) override {
    auto r = Transmit(command);
    if (!r) return std::unexpected(r.error());
    return smartcard::ResponseAPDU(std::move(*r));
  }

  int disconnects = 0;

 private:
  std::vector<Step> script_;
  std::vector<Bytes> received_;
  std::size_t next_ = 0;
};

// Captures the logger's lines at debug level while in scope; `Messages` are the msg values of
// the debug lines.
class CapturedLog {
 public:
  CapturedLog() : prev_(logger::Out()), prev_level_(logger::GetLevel()), sink_(std::make_shared<Sink>()) {
    logger::Log().SetOutput(sink_);
    logger::SetLevel(logger::DebugLevel);
  }
  ~CapturedLog() {
    logger::Log().SetOutput(prev_);
    logger::SetLevel(prev_level_);
  }
  std::string Text() const { return sink_->text; }
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    static const std::regex line(R"(level=debug msg="((?:[^"\\]|\\.)*)\")");
    for (auto it = std::sregex_iterator(sink_->text.begin(), sink_->text.end(), line); it != std::sregex_iterator();
         ++it) {
      out.push_back((*it)[1].str());
    }
    return out;
  }

 private:
  struct Sink : logger::Writer {
    bool Write(std::string_view data) override {
      text.append(data);
      return true;
    }
    std::string text;
  };
  std::shared_ptr<logger::Writer> prev_;
  int prev_level_;
  std::shared_ptr<Sink> sink_;
};

// The messages of an error's call log, oldest first.
inline std::vector<std::string> Contexts(const errors::Error& err) {
  std::vector<std::string> out;
  if (err.IsNil()) return out;
  for (const auto& c : err->CallLog) out.push_back(c.Message);
  return out;
}

}  // namespace orvane::common::lib::applet::testing
