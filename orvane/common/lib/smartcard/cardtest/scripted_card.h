// Test support (header only; linked by tests through TEST_DEPS): commands and answers written as
// hex, and two fake cards.
//
// `ScriptedCard` plays a script of expected commands and canned answers, checking each command
// against the next step. `TableCard` answers each command from a table of exact command bytes,
// whatever the order, and records what it received.
//
// Thread safety: a `ScriptedCard` belongs to one test thread. A `TableCard` may be used from
// several threads (its table, records and counters are under one lock).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvane/common/lib/codec/hex.h"
#include "orvane/common/lib/errors/errors.h"
#include "orvane/common/lib/smartcard/smartcard.h"

namespace orvane::common::lib::smartcard::cardtest {

namespace errors = ::orvane::common::lib::errors;
using Bytes = std::vector<std::uint8_t>;

// "00 A4 04 00" -> bytes; blanks (and anything else that is no hex digit) are ignored.
inline Bytes Hex(std::string_view s) {
  Bytes out;
  int hi = -1;
  for (char c : s) {
    const int v = codec::HexDigit(c);
    if (v < 0) continue;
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

inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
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
class ScriptedCard : public Card {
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
      ADD_FAILURE() << "unexpected command " << CommandAPDU(received_.back()).String();
      return errors::Errorf("script ended");
    }
    const Step& s = script_[next_++];
    EXPECT_EQ(CommandAPDU(received_.back()).String(), CommandAPDU(s.Command).String());
    EXPECT_EQ(received_.back(), s.Command);
    if (!s.Failure.IsNil()) return s.Failure;
    return s.Answer;
  }
  errors::Result<ResponseAPDU> TransmitAPDU(const CommandAPDU& command) override {
    return ResponseAPDU(TRY(Transmit(command)));
  }

  int disconnects = 0;

 private:
  std::vector<Step> script_;
  std::vector<Bytes> received_;
  std::size_t next_ = 0;
};

// A card answering each command from a table of exact command bytes. A command that is not in
// the table gets 6D 00 (instruction not supported), or fails with `SetMissingFailure`'s text;
// the command `SetFailOn` names fails with "card went away". `TransmitAPDU` hands the answer
// on as it is.
class TableCard : public Card {
 public:
  explicit TableCard(Bytes atr, std::map<Bytes, Bytes> table = {}) : atr_(std::move(atr)), table_(std::move(table)) {}

  void On(const Bytes& command, const Bytes& answer) {
    std::lock_guard l(mu_);
    table_[command] = answer;
  }
  void SetMissingFailure(std::string text) {
    std::lock_guard l(mu_);
    missing_failure_ = std::move(text);
  }
  void SetFailOn(Bytes command) {
    std::lock_guard l(mu_);
    fail_on_ = std::move(command);
  }
  void SetATR(Bytes atr) {
    std::lock_guard l(mu_);
    atr_ = std::move(atr);
  }

  // The commands received so far, in order.
  std::vector<Bytes> Received() const {
    std::lock_guard l(mu_);
    return received_;
  }
  void ClearReceived() {
    std::lock_guard l(mu_);
    received_.clear();
  }
  int Disconnects() const {
    std::lock_guard l(mu_);
    return disconnects_;
  }

  smartcard::ATR ATR() override {
    std::lock_guard l(mu_);
    return smartcard::ATR(atr_);
  }
  errors::Result<> Disconnect() override {
    std::lock_guard l(mu_);
    ++disconnects_;
    return {};
  }
  errors::Result<std::vector<std::uint8_t>> Transmit(std::span<const std::uint8_t> command) override {
    std::lock_guard l(mu_);
    received_.emplace_back(command.begin(), command.end());
    if (!fail_on_.empty() && fail_on_ == received_.back()) return errors::Errorf("card went away");
    auto it = table_.find(received_.back());
    if (it != table_.end()) return it->second;
    if (!missing_failure_.empty()) return errors::Errorf("%s", missing_failure_);
    return Bytes{0x6D, 0x00};
  }
  errors::Result<ResponseAPDU> TransmitAPDU(const CommandAPDU& command) override {
    return ResponseAPDU(TRY(Transmit(command)));
  }

 private:
  mutable std::mutex mu_;
  Bytes atr_;
  std::map<Bytes, Bytes> table_;
  std::string missing_failure_;
  Bytes fail_on_;
  std::vector<Bytes> received_;
  int disconnects_ = 0;
};

}  // namespace orvane::common::lib::smartcard::cardtest
