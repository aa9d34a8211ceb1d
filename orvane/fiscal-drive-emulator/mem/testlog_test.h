// Test helper: captures the process logger's lines while in scope.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "orvane/common/lib/logger/logger.h"

namespace orvane::fiscal_drive_emulator {

// Swaps the process logger's writer for an in-memory sink and puts the earlier writer back at the
// end of the scope. Nested captures must therefore end in reverse order.
class CapturedLog {
 public:
  CapturedLog() : prev_(common::lib::logger::Out()), sink_(std::make_shared<Sink>()) {
    common::lib::logger::Log().SetOutput(sink_);
  }
  ~CapturedLog() { common::lib::logger::Log().SetOutput(prev_); }
  std::string Text() const {
    // The lock is held while the text is copied, so a line logged on another thread cannot change
    // it midway.
    std::lock_guard<std::mutex> l(sink_->mu);
    return sink_->text;
  }

 private:
  struct Sink : common::lib::logger::Writer {
    bool Write(std::string_view data) override {
      std::lock_guard<std::mutex> l(mu);
      text.append(data);
      return true;
    }
    mutable std::mutex mu;
    std::string text;
  };
  std::shared_ptr<common::lib::logger::Writer> prev_;
  std::shared_ptr<Sink> sink_;
};

}  // namespace orvane::fiscal_drive_emulator
