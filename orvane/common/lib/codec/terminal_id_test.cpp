/*
 * Checks terminal ids in their byte, text and JSON forms, the messages of refused input, and the
 * hex reader that the text form relies on. Valid ids are compared with literal values in each
 * form. Refusals are listed in tables whose expected messages also pin down which check answers
 * first.
 */
#include "orvane/common/lib/codec/terminal_id.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "orvane/common/lib/codec/hex.h"

namespace orvane::common::lib::codec {
namespace {

using Bytes = std::vector<std::uint8_t>;
using format::Sprintf;

TEST(CodecTerminalID, TextBytesAndJSON) {
  auto id = NewTerminalIDFromString("AB123456789012");
  ASSERT_TRUE(id.has_value()) << errors::Detailed(id.error());
  EXPECT_EQ(Bytes(id->Bytes().begin(), id->Bytes().end()), (Bytes{0x41, 0x42, 0x12, 0x34, 0x56, 0x78, 0x90, 0x12}));
  EXPECT_EQ(id->String(), "AB123456789012");
  EXPECT_EQ(Sprintf("%v", *id), "AB123456789012");
  EXPECT_EQ(id->MarshalJSON(), "\"AB123456789012\"");
  EXPECT_EQ(nlohmann::json(*id).dump(), "\"AB123456789012\"");

  // The byte constructor copies: the value does not follow the caller's buffer.
  Bytes raw{0x5A, 0x5A, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01};
  auto zz = NewTerminalID(raw);
  ASSERT_TRUE(zz.has_value());
  raw[7] = 0x09;
  EXPECT_EQ(zz->String(), "ZZ000000000001");
  EXPECT_FALSE(zz->Equals(*id));
  EXPECT_TRUE(zz->Equals(NewTerminalID(Bytes{0x5A, 0x5A, 0, 0, 0, 0, 0, 0x01}).value()));

  // Absent values.
  const TerminalID none;
  EXPECT_TRUE(none.IsEmpty());
  EXPECT_EQ(none.String(), "");
  EXPECT_EQ(none.MarshalJSON(), "\"\"");
  EXPECT_EQ(nlohmann::json(none).dump(), "\"\"");
  EXPECT_FALSE(id->Equals(none));
  // Equals asks for a present argument, so two absent ids are not equal through it, although
  // operator== would find them equal.
  EXPECT_FALSE(none.Equals(none));
  EXPECT_FALSE(id->Equals(nullptr));
  EXPECT_TRUE(id->Equals(&*id));
  nlohmann::json rec = {{"TerminalID", std::optional<TerminalID>()}, {"Other", std::optional<TerminalID>(*id)}};
  // nlohmann::json sorts object keys by default, so Other comes before TerminalID though it was
  // listed second.
  EXPECT_EQ(rec.dump(), R"({"Other":"AB123456789012","TerminalID":""})");
}

TEST(CodecTerminalID, Errors) {
  struct Case {
    const char* text;
    const char* reason;
    const char* context;  // last call-log message when the reason is wrapped
  };
  // Failures come from three stages: the length, the hex decoding, then the checks on the bytes. A
  // final 1A decodes well and fails only as a packed digit, whereas 1G already fails in decoding.
  const Case cases[] = {
      {"ab123456789012", "bad terminal id value 6162123456789012", nullptr},
      {"A1123456789012", "bad terminal id value 4131123456789012", nullptr},
      {"AB12345678901A", "not a bcd digit at 5: 1a", "bad terminal id value 414212345678901a"},
      {"AB1234567890FF", "not a bcd digit at 5: ff", "bad terminal id value 41421234567890ff"},
      {"ABA23456789012", "not a bcd digit at 0: a2", "bad terminal id value 4142a23456789012"},
      {"AB12345678901", "bad terminal id string value 13, it should be 14", nullptr},
      {"AB1234567890123", "bad terminal id string value 15, it should be 14", nullptr},
      {"", "bad terminal id string value 0, it should be 14", nullptr},
      {"AB12345678901G", "invalid byte: U+0047 'G'", "bad terminal id string value AB12345678901G"},
      {"AB 23456789012", "invalid byte: U+0020 ' '", "bad terminal id string value AB 23456789012"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = NewTerminalIDFromString(c.text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), c.reason);
    if (c.context) {
      ASSERT_GE(r.error()->CallLog.size(), 2u);
      EXPECT_EQ(r.error()->CallLog.back().Message, c.context);
    }
  }
  for (const std::size_t n : {7u, 9u, 0u}) {
    // 0x41 is both the letter A and the packed digits 41, so the length is the one thing wrong
    // with these bytes.
    auto r = NewTerminalID(Bytes(n, 0x41));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), Sprintf("bad terminal id value size %v, it should be 8", n));
  }
  // Letters are tested before digits.
  auto r = NewTerminalID(Bytes{0x40, 0x42, 0xFF, 0, 0, 0, 0, 0});
  ASSERT_FALSE(r.has_value());
  // 0x40 is the byte just below 'A' and 0xFF is no packed digit, so both checks would refuse this
  // value; the text without a digit position shows that the letter check answered.
  EXPECT_EQ(r.error().Text(), "bad terminal id value 4042ff0000000000");
}

TEST(CodecHex, DigitsOfEitherCase) {
  for (int b = 0; b < 256; ++b) {
    const char s[2] = {static_cast<char>(b), 0};
    // For byte 0 the string is empty, and isxdigit settles it as -1 without calling strtol.
    const int want = std::isxdigit(b) ? static_cast<int>(std::strtol(s, nullptr, 16)) : -1;
    EXPECT_EQ(HexDigit(s[0]), want) << b;
  }
}

TEST(CodecHex, Decode) {
  EXPECT_EQ(DecodeHex("").value(), Bytes{});
  EXPECT_EQ(DecodeHex("00aBcDeF19").value(), (Bytes{0x00, 0xAB, 0xCD, 0xEF, 0x19}));
  struct Case {
    const char* in;
    const char* err;
  };
  // "zz0" has both faults and reports the bad digit, as pairs are read before the odd length is
  // judged.
  const Case cases[] = {{"abc", "odd length hex string"},
                        {"ab\n", "invalid byte: U+000A"},
                        {"0g", "invalid byte: U+0067 'g'"},
                        {"zz0", "invalid byte: U+007A 'z'"},
                        {"0", "odd length hex string"}};
  for (const auto& c : cases) {
    auto r = DecodeHex(c.in);
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_EQ(r.error().Text(), c.err);
  }
}

}  // namespace
}  // namespace orvane::common::lib::codec
