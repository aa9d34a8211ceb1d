// The shared tool options as the parser reads them.
#include "quorvel/cmd/devtool/options.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace quorvel::cmd::devtool {
namespace {

// Takes the arguments by value because it reverses them. CLI11 also signals a help request with a
// ParseError, so that would return false too.
bool Parse(CLI::App& app, std::vector<std::string> args) {
  std::reverse(args.begin(), args.end());  // CLI11 takes them last first
  try {
    app.parse(args);
    return true;
  } catch (const CLI::ParseError&) {
    return false;
  }
}

TEST(DevtoolOptions, DefaultsAndEightBitRanges) {
  // One command line and the values expected after it. Rows with ok false stop at the parse
  // result, so their other fields are only fillers.
  struct Case {
    std::vector<std::string> args;
    bool ok;
    unsigned level, years;
    int api;
    std::string dir;
  };
  for (const auto& c : std::vector<Case>{
           {{}, true, 4, 10, 0, "tls"},
           {{"-e", "6", "-y", "0"}, true, 6, 0, 0, "tls"},
           {{"--log-level", "255", "--valid-years", "255", "--smartcard-api", "2"}, true, 255, 255, 2, "tls"},
           {{"--tls-dir", ""}, true, 4, 10, 0, ""},
           {{"-e", "256"}, false, 0, 0, 0, ""},
           {{"-y", "-1"}, false, 0, 0, 0, ""},
           {{"-e", "x"}, false, 0, 0, 0, ""},
       }) {
    CLI::App app;
    // 99 is neither a default nor an expected value, so a match proves that the Add function or
    // the parser wrote the variable.
    unsigned level = 99, years = 99;
    int api = 99;
    std::string dir, fid, emu;
    AddLogLevel(&app, &level);
    AddValidYears(&app, &years, 10);
    AddSmartCardAPI(&app, &api);
    AddTLSDir(&app, &dir);
    // Not compared below, but registered so that a name clash among the six options would throw.
    AddFactoryID(&app, &fid);
    AddEmulatorAddress(&app, &emu);
    const bool ok = Parse(app, c.args);
    ASSERT_EQ(ok, c.ok) << (c.args.empty() ? "" : c.args[0]);
    if (!ok) continue;
    EXPECT_EQ(level, c.level);
    EXPECT_EQ(years, c.years);
    EXPECT_EQ(api, c.api);
    EXPECT_EQ(dir, c.dir);
    // Holds for these rows because they give only 0 or 2; a row with 1, which is also valid, would
    // need another expectation.
    EXPECT_EQ(ValidSmartCardAPI(api), api == 0);
  }
}

TEST(DevtoolOptions, TrimSpace) {
  // White space inside the text stays; only the ends are cut.
  EXPECT_EQ(TrimSpace(" \t a b \r\n"), "a b");
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(TrimSpace(""), "");
  EXPECT_EQ(TrimSpace("x"), "x");
}

}  // namespace
}  // namespace quorvel::cmd::devtool
