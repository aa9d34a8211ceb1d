/*
 * Checks the conversions that the answer records share: enumeration texts, base64, local times and
 * the JSON of single field values. Tests that print times pin the process's zone first, since
 * RFC3339 reads it and the result would otherwise depend on the machine.
 */
#include "orvane/common/lib/applet/applet0400/types/types.h"

#include <gtest/gtest.h>

#include <chrono>

#include "orvane/common/lib/applet/applet0400/types/json.h"
#include "orvane/common/lib/applet/applet0400/types/records_test.h"

namespace orvane::common::lib::applet::applet0400::types {
namespace {

TEST(Applet0400Types, EnumerationTexts) {
  EXPECT_EQ(String(ReceiptType::Purchase), "Purchase");
  EXPECT_EQ(String(ReceiptType::Advance), "Advance");
  EXPECT_EQ(String(ReceiptType::Credit), "Credit");
  EXPECT_EQ(String(static_cast<ReceiptType>(7)), "Unknown");
  EXPECT_EQ(String(OperationType::Sale), "Sale");
  EXPECT_EQ(String(OperationType::Refund), "Refund");
  EXPECT_EQ(String(static_cast<OperationType>(2)), "Unknown");
  // Both verbs must pick up the String overloads, so an enumeration can be passed to Sprintf
  // without a cast.
  EXPECT_EQ(format::Sprintf("%v/%s", ReceiptType::Credit, OperationType::Refund), "Credit/Refund");
}

TEST(Applet0400Types, Base64MatchesTheStandardVectors) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [in, out] : cases) {
    const std::string s(in);
    EXPECT_EQ(Base64(Bytes(s.begin(), s.end())), out);
  }
  // These bits split into 62, 63, 62, 63, the last two alphabet entries, which the text vectors
  // above never reach.
  EXPECT_EQ(Base64(Bytes{0xFB, 0xFF, 0xBF}), "+/+/");
}

TEST(Applet0400Types, TimesCarryTheLocalOffset) {
  const Time t = std::chrono::sys_days{std::chrono::year{2024} / 1 / 31} + std::chrono::hours{12} +
                 std::chrono::minutes{5} + std::chrono::seconds{9};
  {
    // The inner braces end one pinned zone before the next is set.
    testing::LocalZone z("UTC");
    EXPECT_EQ(RFC3339(t), "2024-01-31T12:05:09Z");
  }
  {
    // POSIX TZ text counts westward, so "XYZ-5" lies five hours east of UTC and 12:05 becomes
    // 17:05.
    testing::LocalZone z("XYZ-5");
    EXPECT_EQ(RFC3339(t), "2024-01-31T17:05:09+05:00");
  }
  {
    // The half hour exercises the minutes part of the offset: 12600 / 60 % 60 = 30.
    testing::LocalZone z("XYZ+3:30");
    EXPECT_EQ(RFC3339(t), "2024-01-31T08:35:09-03:30");
  }
}

TEST(Applet0400Types, JsonOfFieldKinds) {
  testing::LocalZone z("UTC");
  EXPECT_EQ(ToJSON(std::optional<std::int16_t>{}).dump(), "null");
  EXPECT_EQ(ToJSON(std::optional<std::int16_t>{-2}).dump(), "-2");
  // The optional is tested for presence, not truth, so a stored false must not turn into null.
  EXPECT_EQ(ToJSON(std::optional<bool>{false}).dump(), "false");
  EXPECT_EQ(ToJSON(Bytes{}).dump(), "null");
  EXPECT_EQ(ToJSON(Bytes{1, 2, 3}).dump(), "\"AQID\"");
  // A byte without an enumerator keeps its number in JSON, where String would give "Unknown".
  EXPECT_EQ(ToJSON(std::optional<ReceiptType>{static_cast<ReceiptType>(7)}).dump(), "7");
  auto id = codec::NewTerminalID(testing::Hex(testing::kTerminalIDHex));
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(ToJSON(std::optional<codec::TerminalID>{*id}).dump(), "\"AB123456789012\"");
  EXPECT_EQ(ToJSON(std::optional<codec::TerminalID>{}).dump(), "null");
}

}  // namespace
}  // namespace orvane::common::lib::applet::applet0400::types
