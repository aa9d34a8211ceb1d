/*
 * Checks the rendered text of Sprintf, Sprint and Sprintln against literal results, one group of
 * verbs or value kinds per test. The last Sprintf test also bounds the time taken by huge widths
 * and precisions.
 */
#include "orvane/common/lib/format/format.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <map>
#include <optional>

namespace orvane::common::lib::format {
namespace {

enum class Color : std::uint8_t { Red = 1, Blue = 2 };
// Found by argument-dependent lookup, so it must stay in the namespace of Color. Verbs such as %d
// bypass it and print the underlying number.
std::string_view String(Color c) { return c == Color::Red ? "Red" : "Blue"; }

struct Named {
  std::string String() const { return "named"; }
};

TEST(FormatVerbs, Integers) {
  EXPECT_EQ(Sprintf("%v %d %x %X", 255, -3, 255, 255u), "255 -3 ff FF");
  EXPECT_EQ(Sprintf("%04X|%02x|%016v", 0x1a, 5, 42), "001A|05|0000000000000042");
  EXPECT_EQ(Sprintf("%3v|%-4d|%+d|%.3d", 7, 7, 7, 7), "  7|7   |+7|007");
  EXPECT_EQ(Sprintf("%#x %o %b %c %q %U", 255, 8, 5, 'A', 'A', 0x41), "0xff 10 101 A 'A' U+0041");
  EXPECT_EQ(Sprintf("%x", -255), "-ff");
  EXPECT_EQ(Sprintf("%v %v", std::int8_t{-1}, std::uint8_t{200}), "-1 200");
  EXPECT_EQ(Sprintf("%s", 5), "%!s(int32=5)");
}

TEST(FormatVerbs, TextsAndBytes) {
  const std::vector<std::uint8_t> b{1, 0xab, 3};
  EXPECT_EQ(Sprintf("%x|%X|% x|%v|%d", b, b, b, b, b), "01ab03|01AB03|01 ab 03|[1 171 3]|[1 171 3]");
  EXPECT_EQ(Sprintf("%s|%q|%x", std::string("hi"), "a\"b\n", "AZ"), "hi|\"a\\\"b\\n\"|415a");
  EXPECT_EQ(Sprintf("%-5s|%5s|%.2s", "ab", "ab", "abcdef"), "ab   |   ab|ab");
  // Both letters take two bytes; counting bytes would leave one blank instead of three.
  EXPECT_EQ(Sprintf("%5s|", "äö"), "   äö|");
  // A lone 0xff is not valid UTF-8 and shows up as an escape of the byte.
  EXPECT_EQ(Sprintf("%q", std::string("\xff")), "\"\\xff\"");
  const std::array<std::uint8_t, 2> arr{0xde, 0xad};
  EXPECT_EQ(Sprintf("%x %v", arr, std::span<const std::uint8_t>(arr)), "dead [222 173]");
}

TEST(FormatVerbs, FloatsBoolsAndOthers) {
  EXPECT_EQ(Sprintf("%0.2f|%v|%v|%v|%v", 3.14159, 1.5, 100000.0, 1e21, 1e-5), "3.14|1.5|100000|1e+21|1e-05");
  EXPECT_EQ(Sprintf("%v %t", true, false), "true false");
  EXPECT_EQ(Sprintf("%v %s %d", Color::Red, Color::Blue, Color::Blue), "Red Blue 2");
  EXPECT_EQ(Sprintf("%v", Named{}), "named");
  EXPECT_EQ(Sprintf("%v %v", std::vector<int>{1, 2}, std::optional<int>{}), "[1 2] <nil>");
  EXPECT_EQ(Sprintf("100%%"), "100%");
}

TEST(FormatVerbs, MissingAndExtra) {
  EXPECT_EQ(Sprintf("%d %d", 1), "1 %!d(MISSING)");
  EXPECT_EQ(Sprintf("%d", 1, 2), "1%!(EXTRA 2)");
}

TEST(FormatVerbs, WidthAndPrecisionAreBounded) {
  struct Case {
    std::string_view format;
    std::string want;
  };
  // Exactly at the limit the width is still honoured: 999999 blanks and one digit.
  const std::string wide = std::string(999999, ' ') + "7";
  // Every row is rendered with 7 and 8. The 8 under the second verb shows that a refused number
  // does not shift the values.
  const Case cases[] = {
      {"%1000000d|%v", wide + "|8"},
      {"%1000001d|%v", "%!(BADWIDTH)7|8"},
      {"%086666666d|%v", "%!(BADWIDTH)7|8"},
      {"%99999999999999999999999d|%v", "%!(BADWIDTH)7|8"},
      {"%.1000001d|%v", "%!(BADPREC)7|8"},
      {"%5.1000001d|%v", "%!(BADPREC)    7|8"},
  };
  for (const auto& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    const std::string got = Sprintf(c.format, 7, 8);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1)) << c.format;
    // A plain comparison with a shortened message, since EXPECT_EQ would print up to a million
    // characters on failure.
    EXPECT_TRUE(got == c.want) << c.format << ": " << got.substr(0, 80);
  }
  // '*' takes its number from the values; out of range, it is consumed all the same.
  EXPECT_EQ(Sprintf("%*d|%v", 3, 7, 8), "  7|8");
  EXPECT_EQ(Sprintf("%*d|%v", -3, 7, 8), "7  |8");
  EXPECT_EQ(Sprintf("%*d|%v", 1000001, 7, 8), "%!(BADWIDTH)7|8");
  EXPECT_EQ(Sprintf("%*d|%v", -1000001, 7, 8), "%!(BADWIDTH)7|8");
  EXPECT_EQ(Sprintf("%.*d|%v", 1000001, 7, 8), "%!(BADPREC)7|8");
  EXPECT_EQ(Sprintf("%.*d|%v", -1, 7, 8), "%!(BADPREC)7|8");
  // The text "x" is used up as the width, is refused, and 7 still goes to the verb.
  EXPECT_EQ(Sprintf("%*d", "x", 7), "%!(BADWIDTH)7");
}

TEST(FormatPrint, JoinsLikePrint) {
  // Only 1 and 2 are neighbours without a text between or beside the gap, hence the single blank.
  EXPECT_EQ(Sprint("a", 1, 2, "b", "c"), "a1 2bc");
  EXPECT_EQ(Sprintln("a", 1, "b"), "a 1 b");
}

}  // namespace
}  // namespace orvane::common::lib::format
