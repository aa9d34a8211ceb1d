// CI fails on a new compiler warning: .ci/run builds the tests, the release executable and the
// benchmarks with WERROR=ON, the Makefile hands that to the build directories as ORV_WERROR, and
// a build configured with ORV_WERROR compiles every file with -Werror.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>

#include "orvane/common/lib/testenv/testenv.h"
#include "quorvel/e2e/shell_test.h"

namespace quorvel::e2e {
namespace {

namespace testenv = ::orvane::common::lib::testenv;

TEST(E2EWarningsAsErrors, CIBuildsTestsAndReleaseWithWerror) {
  std::ifstream ci(std::string(ORV_SOURCE_DIR) + "/.ci/run");
  ASSERT_TRUE(ci.good());
  // A stage is `make ...`, or `stage make ...` where the script times it.
  const std::regex make_line(R"(^(?:stage )?make (\w+)(.*)$)");
  std::set<std::string> strict;
  std::string release_args;
  for (std::string l; std::getline(ci, l);) {
    std::smatch m;
    if (!std::regex_match(l, m, make_line)) continue;
    if (m[2].str().find("WERROR=ON") != std::string::npos) strict.insert(m[1]);
    if (m[1] == "release") release_args = m[2];
  }
  EXPECT_EQ(strict, (std::set<std::string>{"test", "release"}));
  // The benchmarks are built (not run) by the release step, from its objects.
  EXPECT_NE(release_args.find("BENCH=1"), std::string::npos) << release_args;
  const ShRun b = Sh(std::string("make -n -C '") + ORV_SOURCE_DIR + "' release WERROR=ON BENCH=1");
  EXPECT_EQ(b.status, 0) << b.output;
  EXPECT_NE(b.output.find("--target quorvel bench"), std::string::npos) << b.output;

  // What the Makefile does with it, for both build directories.
  for (const char* target : {"test", "release"}) {
    const ShRun n = Sh(std::string("make -n -C '") + ORV_SOURCE_DIR + "' " + target + " WERROR=ON");
    EXPECT_EQ(n.status, 0) << n.output;
    EXPECT_NE(n.output.find("-DORV_WERROR=ON"), std::string::npos) << target << ":\n" << n.output;
  }
}

TEST(E2EWarningsAsErrors, OptionCompilesEveryFileWithWerror) {
  testenv::TempDir scratch("quorvel-werror");
  const ShRun r = Sh(std::string("cmake -S '") + ORV_SOURCE_DIR + "' -B '" + scratch.Path() +
                   "/build' -G Ninja -DCMAKE_BUILD_TYPE=Release -DORV_BUILD_TESTS=OFF -DORV_WERROR=ON");
  ASSERT_EQ(r.status, 0) << r.output;
  std::ifstream in(scratch.Path() + "/build/compile_commands.json");
  const nlohmann::json commands = nlohmann::json::parse(in, nullptr, false);
  ASSERT_TRUE(commands.is_array() && !commands.empty());
  for (const auto& c : commands) {
    EXPECT_NE(c.value("command", "").find(" -Werror"), std::string::npos) << c.value("file", "");
  }
}

}  // namespace
}  // namespace quorvel::e2e
