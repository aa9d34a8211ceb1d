// The build's own set-up: a configuration that misses the API viewer's files (fetched by the
// set-up script) stops and says what to run, instead of building a service without its page.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

#include "orvane/common/lib/testenv/testenv.h"

namespace quorvel::e2e {
namespace {

namespace testenv = ::orvane::common::lib::testenv;

struct ShellRun {
  int status = -1;
  std::string output;
};

ShellRun Shell(const std::string& command) {
  ShellRun r;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return r;
  std::array<char, 4096> buf;
  for (std::size_t n; (n = std::fread(buf.data(), 1, buf.size(), p)) > 0;) r.output.append(buf.data(), n);
  const int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

TEST(E2EBuildSetup, ConfigureWithoutTheViewerFilesFailsNamingTheSetUpScript) {
  testenv::TempDir scratch("quorvel-configure");
  const std::string empty = scratch.Path() + "/no-viewer";
  ASSERT_EQ(Shell("mkdir -p '" + empty + "'").status, 0);
  const ShellRun r = Shell(std::string("cmake -S '") + ORV_SOURCE_DIR + "' -B '" + scratch.Path() +
                      "/build' -G Ninja -DORV_BUILD_TESTS=OFF -DORV_SWAGGER_UI_DIR='" + empty + "'");
  EXPECT_NE(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("viewer files are missing"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("scripts/setup.sh"), std::string::npos) << r.output;
}

}  // namespace
}  // namespace quorvel::e2e
