/*
 * Checks that ORV_MISSING_COMPONENT skips or fails depending on the CI environment variable.
 * Report sets the variable, runs a function that uses the macro while a fake reporter catches the
 * result, and hands back what was caught. The test compares that with the outcome expected for
 * each value.
 */
#include "orvane/common/lib/testenv/component.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace orvane::common::lib::testenv {
namespace {

// The macro expands to a return statement, so it sits in a void function of its own: the return
// leaves this function and Report carries on.
void NeedsTheDaemon() { ORV_MISSING_COMPONENT() << "the daemon cannot run here: no socket"; }

struct Reported {
  std::size_t count = 0;
  ::testing::TestPartResult::Type type = ::testing::TestPartResult::kSuccess;
  std::string message;
};

// Runs NeedsTheDaemon with CI set as given and returns what it reported.
Reported Report(const char* ci) {
  const char* old = std::getenv("CI");
  // Copied before the environment changes, since setenv and unsetenv may invalidate the pointer
  // from getenv; nullopt keeps an unset CI apart from an empty one.
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  if (ci) ::setenv("CI", ci, 1); else ::unsetenv("CI");
  ::testing::TestPartResultArray results;
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
    NeedsTheDaemon();
  }
  if (saved) ::setenv("CI", saved->c_str(), 1); else ::unsetenv("CI");
  Reported r;
  r.count = static_cast<std::size_t>(results.size());
  if (r.count > 0) {
    r.type = results.GetTestPartResult(0).type();
    r.message = results.GetTestPartResult(0).message();
  }
  return r;
}

TEST(TestenvComponent, MissingComponentSkipsOutsideCIAndFailsInCI) {
  struct Case {
    const char* ci;
    ::testing::TestPartResult::Type want;
  } cases[] = {
      {nullptr, ::testing::TestPartResult::kSkip},
      {"", ::testing::TestPartResult::kSkip},
      {"false", ::testing::TestPartResult::kSkip},
      {"true", ::testing::TestPartResult::kFatalFailure},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ci ? c.ci : "(unset)");
    const Reported r = Report(c.ci);
    ASSERT_EQ(r.count, 1u);
    EXPECT_EQ(r.type, c.want);
    // The reason is kept either way.
    EXPECT_NE(r.message.find("the daemon cannot run here: no socket"), std::string::npos) << r.message;
  }
}

}  // namespace
}  // namespace orvane::common::lib::testenv
