/*
 * Uniform and Float64 draw from one shared engine, so an added or reordered call changes later
 * values.
 */
#include "orvane/common/lib/seeded/seeded.h"

namespace orvane::common::lib::seeded {

std::mt19937_64& SeededSource() {
  static std::mt19937_64 source(kSeed);
  return source;
}

std::uint64_t Uniform(std::uint64_t n) {
  // Without this, n - 1 would wrap to the full 64-bit range.
  if (n == 0) return 0;
  std::uniform_int_distribution<std::uint64_t> d(0, n - 1);
  return d(SeededSource());
}

double Float64() {
  // 53 random bits scaled into [0, 1).
  return static_cast<double>(SeededSource()() >> 11) * 0x1.0p-53;
}

}  // namespace orvane::common::lib::seeded
