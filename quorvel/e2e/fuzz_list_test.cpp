// Every libFuzzer target of fuzz/ is built and run by `make fuzz` (which CI runs for a bounded
// time per target): each fuzz/<name>_fuzz.cpp has its orv_fuzz_target line, and every line
// names a source that exists.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>

#include "orvane/common/lib/testenv/paths.h"

namespace quorvel::e2e {
namespace {

TEST(E2EFuzzList, EveryFuzzSourceHasItsTargetLine) {
  const std::filesystem::path dir = std::filesystem::path(ORV_SOURCE_DIR) / "fuzz";
  std::set<std::string> sources;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.ends_with("_fuzz.cpp")) sources.insert(name);
  }
  ASSERT_FALSE(sources.empty());

  std::ifstream in(dir / "CMakeLists.txt");
  const std::regex line(R"(^\s*orv_fuzz_target\((\w+)\s+(\S+\.cpp))");
  std::set<std::string> listed;
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    if (!std::regex_search(l, m, line)) continue;
    EXPECT_EQ(m[1].str() + ".cpp", m[2].str()) << l;
    EXPECT_TRUE(sources.count(m[2].str())) << "no source for: " << l;
    listed.insert(m[2].str());
  }
  for (const auto& s : sources) EXPECT_TRUE(listed.count(s)) << "fuzz/" << s << " has no orv_fuzz_target line";
}

}  // namespace
}  // namespace quorvel::e2e
