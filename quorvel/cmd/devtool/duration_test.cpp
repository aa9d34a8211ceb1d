/*
 * Tests durations in both directions and as a CLI11 option. One table checks parsing, formatting
 * and the round trip for each row; the other runs a fresh parser per row and checks the bound
 * value after success and after refusal.
 */
#include "quorvel/cmd/devtool/duration.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::cmd::devtool {
namespace {

using namespace std::chrono_literals;

TEST(DevtoolDuration, ParseAndFormat) {
  struct Case {
    const char* text;
    std::chrono::nanoseconds value;
    const char* form;
  } cases[] = {
      {"0", 0ns, "0s"},          {"100ms", 100ms, "100ms"},        {"1.5s", 1500ms, "1.5s"},
      {"1h30m", 90min, "1h30m0s"}, {"850ns", 850ns, "850ns"},      {"1.5us", 1500ns, "1.5µs"},
      {"2µs", 2us, "2µs"},       {"12.345ms", 12345us, "12.345ms"}, {"-2s", -2s, "-2s"},
      {"+3m", 3min, "3m0s"},     {"1h2m3.25s", 1h + 2min + 3250ms, "1h2m3.25s"},
  };
  for (const Case& c : cases) {
    auto d = ParseDuration(c.text);
    ASSERT_TRUE(d.has_value()) << c.text;
    EXPECT_EQ(*d, c.value) << c.text;
    EXPECT_EQ(FormatDuration(c.value), c.form) << c.text;
    // The formatted text may differ from the input, as "1h30m" and "1h30m0s" do, but has to read
    // back as the same value.
    EXPECT_EQ(*ParseDuration(FormatDuration(c.value)), c.value) << c.text;
  }
  // The refusals have different causes: "100" and "1s2" end in a number without a unit, "1.s."
  // leaves a lone dot after "1.s", "-" has nothing after the sign, and the last overflows.
  for (const char* bad : {"", "100", "ms", "1x", "1.s.", "-", "1s2", "9999999999h"}) {
    EXPECT_FALSE(ParseDuration(bad).has_value()) << bad;
  }
  EXPECT_EQ(ParseDuration("100").error().Text(), "time: missing unit in duration \"100\"");
  EXPECT_EQ(ParseDuration("1x").error().Text(), "time: unknown unit \"x\" in duration \"1x\"");
}

TEST(DevtoolDuration, OptionDefaultGivenAndRefused) {
  struct Case {
    std::vector<std::string> args;  // last first, as CLI11 takes them
    bool ok;
    std::chrono::nanoseconds value;
  } cases[] = {
      {{}, true, 30s},
      {{"1m30s", "-t"}, true, 90s},
      {{"--read-timeout=500ms"}, true, 500ms},
      {{"30", "-t"}, false, 30s},
  };
  for (const Case& c : cases) {
    CLI::App app;
    std::chrono::nanoseconds d{};
    AddDuration(&app, "-t,--read-timeout", &d, "Client read timeout", "30s");
    // The default has to be in place before any parsing happens.
    EXPECT_EQ(d, 30s);
    // The parser takes a modifiable vector, so it gets a copy of the const row.
    std::vector<std::string> args = c.args;
    bool ok = true;
    std::string what;
    try {
      app.parse(args);
    } catch (const CLI::ParseError& e) {
      ok = false;
      what = e.what();
    }
    EXPECT_EQ(ok, c.ok) << what;
    // Also checked after a refusal: "30" lacks a unit and must leave the default of 30s untouched.
    EXPECT_EQ(d, c.value);
    if (!c.ok) {
      EXPECT_NE(what.find("time: missing unit in duration \"30\""), std::string::npos) << what;
    }
  }
}

}  // namespace
}  // namespace quorvel::cmd::devtool
