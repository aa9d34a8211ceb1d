// Test helpers of the applet clients: the scripted card and hex helpers of
// orvane/common/lib/smartcard/cardtest, and a capture of the process logger's debug lines.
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
#include "orvane/common/lib/smartcard/cardtest/scripted_card.h"

namespace orvane::common::lib::applet::testing {

using Bytes = std::vector<std::uint8_t>;
using smartcard::cardtest::Cat;
using smartcard::cardtest::Hex;
using smartcard::cardtest::ScriptedCard;
using smartcard::cardtest::Step;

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
