/*
 * Checks the writer at two levels. Small local records with their own field tables go through
 * MarshalIndent and are compared with the exact expected text, which pins layout, order and
 * omission. Tables of cases feed AppendString and AppendFloat directly. Results are also parsed
 * with nlohmann::json, so that an output must be readable JSON and not merely match a literal.
 */
#include "orvane/common/lib/post/writer/writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

namespace orvane::common::lib::post::writer {
namespace {

// Both members are omitted when empty, so a default Inner has no field to write and reaches the
// writer's "{}" branch.
struct Inner {
  static constexpr std::string_view kKind = "Inner";
  std::string Name;
  std::uint8_t Small = 0;
};
// The constraint keeps this overload apart from the other Fields templates here, which have the
// same parameters. The const is stripped because the writer passes const records, so R is deduced
// as const Inner.
template <class V, class R>
  requires std::is_same_v<std::remove_const_t<R>, Inner>
void Fields(V& v, R& r) {
  v("Name", r.Name, "", kOmitEmpty);
  v("Small", r.Small, "", kOmitEmpty);
}

// Pairs the same kinds of member with and without omission: Maybe and Omitted are both left absent
// in the test, yet one must appear as null and the other not at all.
struct Outer {
  static constexpr std::string_view kKind = "Outer";
  int Signed = 0;
  std::uint64_t Big = 0;
  std::string Text;
  std::vector<std::string> List;
  std::vector<Inner> Items;
  std::optional<Inner> Maybe;
  std::optional<Inner> Omitted;
  Inner Always;
  double F = 0;
  std::optional<std::uint64_t> Opt;
};
template <class V, class R>
  requires std::is_same_v<std::remove_const_t<R>, Outer>
void Fields(V& v, R& r) {
  v("Signed", r.Signed);
  v("Big", r.Big);
  v("Text", r.Text, "", kOmitEmpty);
  v("List", r.List, "", kOmitEmpty);
  v("Items", r.Items);
  v("Maybe", r.Maybe);
  v("Omitted", r.Omitted, "", kOmitEmpty);
  v("Always", r.Always);
  v("F", r.F);
  v("Opt", r.Opt, "", kOmitEmpty);
}

std::string Str(std::string_view s) {
  std::string out;
  AppendString(out, s);
  return out;
}

TEST(PostWriterLayout, IndentOrderOmissionAndEmptyContainers) {
  Outer o;
  o.Signed = -3;
  // The largest 64-bit value shows a detour through a signed type, which would print -1, or
  // through a double, which cannot hold all its digits.
  o.Big = std::numeric_limits<std::uint64_t>::max();
  o.List = {"a", "b"};
  // The second element is empty but must still take its place in the list as "{}".
  o.Items = {Inner{"x", 7}, Inner{}};
  o.F = 69.24;
  o.Opt = 0;  // a present optional is written even when 0
  const auto got = MarshalIndent(o);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got,
            "{\n"
            "    \"Signed\": -3,\n"
            "    \"Big\": 18446744073709551615,\n"
            "    \"List\": [\n"
            "        \"a\",\n"
            "        \"b\"\n"
            "    ],\n"
            "    \"Items\": [\n"
            "        {\n"
            "            \"Name\": \"x\",\n"
            "            \"Small\": 7\n"
            "        },\n"
            "        {}\n"
            "    ],\n"
            "    \"Maybe\": null,\n"
            "    \"Always\": {},\n"
            "    \"F\": 69.24,\n"
            "    \"Opt\": 0\n"
            "}");
  const auto j = nlohmann::ordered_json::parse(*got);
  EXPECT_EQ(j["Big"].get<std::uint64_t>(), o.Big);
  EXPECT_EQ(j["Items"][0]["Small"].get<int>(), 7);
  // A value that is not a record can be the top level too, here an empty list without any line
  // feed.
  EXPECT_EQ(MarshalIndent(std::vector<int>{}).value(), "[]");
}

// A map of texts is an object in key order; left out when empty and marked so.
struct WithMap {
  static constexpr std::string_view kKind = "WithMap";
  std::map<std::string, std::string> Extra;
  std::map<std::string, std::string> Kept;
};
template <class V, class R>
  requires std::is_same_v<std::remove_const_t<R>, WithMap>
void Fields(V& v, R& r) {
  v("Extra", r.Extra, "", kOmitEmpty);
  v("Kept", r.Kept);
}

TEST(PostWriterLayout, TextMapsInKeyOrder) {
  WithMap m;
  // Both maps are empty: Extra vanishes by its omit mark, while Kept stays as "{}".
  EXPECT_EQ(MarshalIndent(m).value(), "{\n    \"Kept\": {}\n}");
  // Given out of order on purpose: std::map sorts by byte, so "B" (0x42) precedes "a" (0x61). Keys
  // are escaped like values, which "z<" shows, and an empty value inside a map is still written.
  m.Extra = {{"z<", "1"}, {"B", ""}, {"a", "x\"y"}};
  EXPECT_EQ(MarshalIndent(m).value(),
            "{\n"
            "    \"Extra\": {\n"
            "        \"B\": \"\",\n"
            "        \"a\": \"x\\\"y\",\n"
            "        \"z\\u003c\": \"1\"\n"
            "    },\n"
            "    \"Kept\": {}\n"
            "}");
}

TEST(PostWriterText, EscapesAndInvalidBytes) {
  struct Case {
    // Held as std::string so that the case with an embedded NUL keeps its full length of three
    // bytes.
    std::string in, want;
  } cases[] = {
      {"plain", "\"plain\""},
      {"q\"b\\s/", "\"q\\\"b\\\\s/\""},
      {"\n\r\t\b\f\x01\x1f\x7f", "\"\\n\\r\\t\\u0008\\u000c\\u0001\\u001f\x7f\""},
      {"<a>&", "\"\\u003ca\\u003e\\u0026\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", "\"\\u2028\\u2029\""},
      {"\xd0\x9e\xd0\xbe \xe2\x82\xac \xf0\x9f\x98\x80", "\"\xd0\x9e\xd0\xbe \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"ab\xe2\x82", "\"ab\\ufffd\\ufffd\""},        // a character cut after two of three bytes
      {"\xff\xfe", "\"\\ufffd\\ufffd\""},
      {"\xc0\xaf", "\"\\ufffd\\ufffd\""},            // overlong "/"
      {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},  // a surrogate
      {"\xf4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},  // above U+10FFFF
      {std::string("a\0b", 3), "\"a\\u0000b\""},
  };
  for (const auto& c : cases) {
    const std::string got = Str(c.in);
    EXPECT_EQ(got, c.want) << c.in;
    // Every output reads back as JSON; valid input reads back unchanged.
    const auto j = nlohmann::json::parse(got, nullptr, false);
    // With exceptions turned off, a failed parse yields a discarded value, which is tested before
    // anything is read from it.
    ASSERT_FALSE(j.is_discarded()) << got;
    // A replaced byte cannot be recovered, so only cases without a replacement are compared with
    // their input.
    if (c.want.find("ufffd") == std::string::npos) {
      EXPECT_EQ(j.get<std::string>(), c.in);
    }
  }
}

TEST(PostWriterFloat, ShortestFormsAndNonFinite) {
  struct Case {
    double in;
    std::string want;
  } cases[] = {
      {0, "0"},           {-0.0, "-0"},        {1, "1"},
      {69.24, "69.24"},   {41.311081, "41.311081"}, {0.1 + 0.2, "0.30000000000000004"},
      {1e-6, "0.000001"}, {9.99e-7, "9.99e-7"}, {1.5e-7, "1.5e-7"},
      {1e20, "100000000000000000000"}, {1e21, "1e+21"}, {-1.25e300, "-1.25e+300"},
      {5e-324, "5e-324"},
  };
  for (const auto& c : cases) {
    std::string out;
    ASSERT_TRUE(AppendFloat(out, c.in));
    EXPECT_EQ(out, c.want) << c.in;
    // Reading back must give the identical double, not a near one. Since -0.0 equals 0.0, the sign
    // of zero is held by the text comparison above alone.
    EXPECT_EQ(nlohmann::json::parse(out).get<double>(), c.in) << out;
  }
  // Goes through MarshalIndent because AppendFloat only reports false; the Writer turns that into
  // the error, and Finish returns it in place of the members already written before F.
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    Outer o;
    o.F = bad;
    const auto r = MarshalIndent(o);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Text().starts_with("json: unsupported value: ")) << r.error().Text();
  }
}

}  // namespace
}  // namespace orvane::common::lib::post::writer
