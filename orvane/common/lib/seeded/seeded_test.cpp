/*
 * Checks that the source is one shared object and that draws stay in range, also for sizes 0 and
 * 1.
 */
#include "orvane/common/lib/seeded/seeded.h"

#include <gtest/gtest.h>

#include <array>

namespace orvane::common::lib::seeded {
namespace {

TEST(SeededSource, OneSourceAndUniformRanges) {
  EXPECT_EQ(&SeededSource(), &SeededSource());
  EXPECT_EQ(Uniform(0), 0u);
  EXPECT_EQ(Uniform(1), 0u);
  std::array<int, 3> seen{};
  for (int i = 0; i < 3000; ++i) {
    const auto u = Uniform(3);
    ASSERT_LT(u, 3u);
    ++seen[u];
    const double f = Float64();
    ASSERT_GE(f, 0.0);
    ASSERT_LT(f, 1.0);
  }
  // 3000 draws average 1000 per value, so 800 leaves a wide margin.
  for (int n : seen) EXPECT_GT(n, 800);  // each value about a third of the time
}

}  // namespace
}  // namespace orvane::common::lib::seeded
