#pragma once
// Tests that start a real component (a daemon, a driver, a browser, embedded files) and find it
// missing. Outside CI such a test is skipped with its reason; in CI (CI=true in the environment)
// the same reason is a failure, so a missing component never passes for green.
//
//   if (!daemon) ORV_MISSING_COMPONENT() << "the real PC/SC daemon cannot run here: " << why;
//
// The macro returns from the test body, as GTEST_SKIP() and GTEST_FAIL() do.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace orvane::common::lib::testenv {

// True where the environment says the run is CI's.
inline bool InCI() {
  const char* v = std::getenv("CI");
  return v != nullptr && std::string_view(v) == "true";
}

}  // namespace orvane::common::lib::testenv

#define ORV_MISSING_COMPONENT()                                                                        \
  return ::testing::internal::AssertHelper(::orvane::common::lib::testenv::InCI()                      \
                                               ? ::testing::TestPartResult::kFatalFailure              \
                                               : ::testing::TestPartResult::kSkip,                     \
                                           __FILE__, __LINE__,                                         \
                                           ::orvane::common::lib::testenv::InCI()                      \
                                               ? "a real component is missing in CI"                   \
                                               : "Skipped") = ::testing::Message()
