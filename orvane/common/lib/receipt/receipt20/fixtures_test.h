// Test helpers of the format-20 receipt tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvane/common/lib/codec/hex.h"
#include "orvane/common/lib/receipt/receipt20/receipt.h"
#include "orvane/common/lib/testenv/zone.h"

namespace orvane::common::lib::receipt::receipt20 {
namespace testutil {

using Bytes = std::vector<std::uint8_t>;

// Hex text with optional blanks ("8C 11 06").
inline Bytes H(std::string_view text) {
  std::string s;
  for (char c : text) {
    if (c != ' ') s += c;
  }
  auto b = codec::DecodeHex(s);
  EXPECT_TRUE(b.has_value()) << text;
  return b ? *b : Bytes{};
}

inline Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Pins the process's zone to UTC+5 (no daylight saving) for a test, and puts the old one back.
class ZoneTest : public ::testing::Test {
 protected:
  ::orvane::common::lib::testenv::PinnedZone zone_{"<+05>-5"};
};

// 13 May 2024 15:31:01 in the pinned zone (UTC+5).
inline std::chrono::sys_seconds May13() {
  using namespace std::chrono;
  return sys_days{2024y / 5 / 13} + 10h + 31min + 1s;
}

// Price 200000, VAT 12% = 10714, quantity 1.000, nothing else.
inline ReceiptItem SampleItem() {
  ReceiptItem it = NewReceiptItem();
  it.Price = 200000;
  it.VATPercent = 12;
  it.VAT = 10714;
  it.Amount = 1000;
  return it;
}

// A purchase sale of 13 May 2024 15:31:01 paid 200000 by card, with SampleItem as its line.
inline Receipt SampleReceipt() {
  Receipt r;
  r.ReceivedCard = 200000;
  r.Time = May13();
  r.Items.push_back(SampleItem());
  return r;
}

// The reasons and the messages of an error's call log.
inline std::vector<std::string> Messages(const errors::Error& e) {
  std::vector<std::string> out;
  if (e.IsNil()) return out;
  for (const auto& c : e->CallLog) out.push_back(c.Message);
  return out;
}

}  // namespace testutil
}  // namespace orvane::common::lib::receipt::receipt20
