#include "orvane/common/lib/text/text2/text2.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <random>
#include <set>

namespace orvane::common::lib::text::text2 {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The bytes of a UTF-8 literal as a plain text.
std::string U8(const char8_t* s) { return std::string(reinterpret_cast<const char*>(s)); }

const TextCodec& codec = Codec();

TEST(Text2Page, KnownPositions) {
  struct Case {
    std::uint8_t b;
    std::string text;
  } cases[] = {
      {0xE6, " "},          {0xB6, "0"},          {0xBF, "9"},          {0x80, "A"},
      {0x99, "Z"},          {0xC0, "a"},          {0xD9, "z"},          {0x06, U8(u8"Ё")},
      {0x46, U8(u8"ё")},    {0x00, U8(u8"А")},    {0x20, U8(u8"Я")},    {0x40, U8(u8"а")},
      {0x60, U8(u8"я")},    {0x21, U8(u8"Ў")},    {0x64, U8(u8"ҳ")},    {0x9A, U8(u8"Ö")},
      {0xDF, U8(u8"ŋ")},    {0xEE, U8(u8"€")},    {0x78, U8(u8"№")},    {0x2A, U8(u8"Ⅰ")},
      {0x75, U8(u8"ⅻ")},    {0xA5, U8(u8"㎾")},   {0xF4, U8(u8"©")},    {0xFF, "("},
      {0x7D, "\\"},         {0x77, "\""},         {0x68, "?"},          {0xA3, U8(u8"Ṓ")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << int(c.b));
    EXPECT_EQ(codec.Decode(Bytes{c.b}), c.text);
    EXPECT_EQ(codec.Encode(c.text), Bytes{c.b});
  }
  EXPECT_EQ(codec.Decode(Bytes{0x80, 0xC0, 0xE6, 0xB7}), "Aa 1");
}

TEST(Text2Page, RangesAsDescribed) {
  // Cyrillic capitals and small letters in alphabetical order with Ё/ё after Е/е.
  for (int i = 0; i < 33; ++i) {
    const char16_t want = i < 6 ? 0x0410 + i : i == 6 ? 0x0401 : 0x0410 + i - 1;
    EXPECT_EQ(kCodePage[i], want) << i;
    EXPECT_EQ(kCodePage[0x40 + i], i == 6 ? 0x0451 : want + 0x20) << i;
  }
  for (int i = 0; i < 26; ++i) {
    EXPECT_EQ(kCodePage[0x80 + i], 'A' + i);
    EXPECT_EQ(kCodePage[0xC0 + i], 'a' + i);
  }
  for (int i = 0; i < 10; ++i) EXPECT_EQ(kCodePage[0xB6 + i], '0' + i);
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(kCodePage[0x2A + i], 0x2160 + i);
    EXPECT_EQ(kCodePage[0x6A + i], 0x2170 + i);
  }
  EXPECT_EQ(std::set<char16_t>(kCodePage.begin(), kCodePage.end()).size(), 256u);
}

// Every byte decodes to well-formed UTF-8 of its page character (glibc's converter as judge),
// and every byte string survives decoding and encoding again.
TEST(Text2Page, EveryByteRoundTrips) {
  Bytes all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  std::string utf8 = codec.Decode(all);

  iconv_t cd = iconv_open("UTF-32LE", "UTF-8");
  ASSERT_NE(cd, reinterpret_cast<iconv_t>(-1));
  std::vector<char32_t> wide(256);
  char* in = utf8.data();
  std::size_t in_left = utf8.size();
  char* out = reinterpret_cast<char*>(wide.data());
  std::size_t out_left = wide.size() * sizeof(char32_t);
  ASSERT_NE(iconv(cd, &in, &in_left, &out, &out_left), static_cast<std::size_t>(-1));
  iconv_close(cd);
  EXPECT_EQ(in_left, 0u);
  EXPECT_EQ(out_left, 0u);
  for (int i = 0; i < 256; ++i) EXPECT_EQ(wide[i], kCodePage[i]) << i;

  EXPECT_EQ(codec.Encode(utf8), all);
  std::mt19937 rng(7);
  for (int n = 0; n < 200; ++n) {
    Bytes b(rng() % 64);
    for (auto& v : b) v = static_cast<std::uint8_t>(rng());
    ASSERT_EQ(codec.Encode(codec.Decode(b)), b);
  }
}

TEST(Text2Encode, CharactersOffThePageVanish) {
  struct Case {
    std::string text;
    Bytes want;
  } cases[] = {
      {U8(u8"AαБ"), {0x80, 0x01}},                 // Greek alpha is not on the page
      {U8(u8"І1"), {0xB7}},                        // nor is the Cyrillic І
      {U8(u8"αβγ"), {}},
      {U8(u8"😀x"), {0xD7}},                       // four-byte character
      {U8(u8"\uFFFDx"), {0xD7}},                   // a real replacement character
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(codec.Encode(c.text), c.want) << c.text;
  // Decoding again gives the text minus what vanished.
  EXPECT_EQ(codec.Decode(codec.Encode(U8(u8"Тест αβ test"))), U8(u8"Тест  test"));
}

TEST(Text2Encode, InvalidUtf8VanishesBytewise) {
  struct Case {
    std::string text;
    Bytes want;
  } cases[] = {
      {"A\xFF" "B", {0x80, 0x81}},
      {"\xE2\x82" "A", {0x80}},           // cut three-byte sequence: the A survives
      {"\xD0", {}},                       // cut at the end
      {"\xD0\xD0\x81", {0x06}},           // a lead byte, then a whole Ё
      {"\x81\xBF" "a", {0xC0}},           // stray continuation bytes
      {"\xC0\xAF" "a", {0xC0}},           // overlong slash
      {"\xE0\x80\xBB" "a", {0xC0}},       // overlong three-byte form
      {"\xED\xA0\x80" "a", {0xC0}},       // surrogate
      {"\xF4\x90\x80\x80" "a", {0xC0}},   // beyond U+10FFFF
      {"\xF0\x9F\x98" "a", {0xC0}},       // cut four-byte sequence
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << testing::PrintToString(c.text));
    EXPECT_EQ(codec.Encode(c.text), c.want);
  }
}

}  // namespace
}  // namespace orvane::common::lib::text::text2
