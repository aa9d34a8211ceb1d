// The process-wide pseudo-random source: seeded once with a fixed value, so that every run of a
// command draws the same sequence (the emulated drive's pseudo-random data and failure
// emulation, the receipt generator, the soak test).
//
// Thread safety: none; the source is unlocked and serves the main task of a command.
#pragma once

#include <cstdint>
#include <random>

namespace orvane::common::lib::seeded {

// The fixed seed: one hour in nanoseconds.
inline constexpr std::uint64_t kSeed = 3600000000000ULL;

// The source, seeded with kSeed on first use; lives for the process.
std::mt19937_64& SeededSource();

// A whole number drawn uniformly from 0 to n - 1 (0 for n = 0).
std::uint64_t Uniform(std::uint64_t n);
// A number drawn uniformly from [0, 1).
double Float64();

}  // namespace orvane::common::lib::seeded
