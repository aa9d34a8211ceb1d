// CRC-32C throughput: the dispatching entry (CPU instruction where present) and the portable
// slicing-by-8 path, over an operator frame of a few kilobytes and a large file body.
#include <benchmark/benchmark.h>

#include <vector>

#include "orvane/common/lib/codec/crc32.h"

namespace codec = orvane::common::lib::codec;

namespace {

std::vector<std::uint8_t> Data(std::size_t n) {
  std::vector<std::uint8_t> b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 131 + 7);
  return b;
}

void BM_CRC32C(benchmark::State& state) {
  const auto b = Data(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(codec::CRC32C(b));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_CRC32CPortable(benchmark::State& state) {
  const auto b = Data(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(codec::UpdateCRC32CPortable(0, b));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

}  // namespace

BENCHMARK(BM_CRC32C)->Arg(64)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_CRC32CPortable)->Arg(64)->Arg(4096)->Arg(1 << 20);
