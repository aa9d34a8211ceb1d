// The build's own set-up: a configuration that misses the API viewer's files (fetched by the
// set-up script) stops and says what to run, instead of building a service without its page.

#include <gtest/gtest.h>

#include <string>

#include "orvane/common/lib/testenv/testenv.h"
#include "quorvel/e2e/shell_test.h"

namespace quorvel::e2e {
namespace {

namespace testenv = ::orvane::common::lib::testenv;

TEST(E2EBuildSetup, ConfigureWithoutTheViewerFilesFailsNamingTheSetUpScript) {
  testenv::TempDir scratch("quorvel-configure");
  const std::string empty = scratch.Path() + "/no-viewer";
  ASSERT_EQ(Sh("mkdir -p '" + empty + "'").status, 0);
  const ShRun r = Sh(std::string("cmake -S '") + ORV_SOURCE_DIR + "' -B '" + scratch.Path() +
                      "/build' -G Ninja -DORV_BUILD_TESTS=OFF -DORV_SWAGGER_UI_DIR='" + empty + "'");
  EXPECT_NE(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("viewer files are missing"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("scripts/setup.sh"), std::string::npos) << r.output;
}

}  // namespace
}  // namespace quorvel::e2e
