#!/usr/bin/env bash
# Builds every libFuzzer target with clang-19 and runs each for a bounded time.
# Usage: scripts/fuzz.sh [seconds per target]   (default 20)
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-20}
build=build/fuzz
# -O1 with line tables: quick to build, fast enough to fuzz, readable sanitizer reports.
CC=clang-19 CXX=clang++-19 cmake -S . -B $build -G Ninja -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1" "-DCMAKE_C_FLAGS_DEBUG=-O1 -g1" -DORV_FUZZ=ON >/dev/null
cmake --build $build --target fuzz
targets=$(cat $build/fuzz-targets.txt 2>/dev/null || true)
if [ -z "$targets" ]; then
  echo "fuzz: no targets"
  exit 0
fi
for t in $targets; do
  corpus=$build/corpus/$t
  mkdir -p "$corpus"
  seeds=fuzz/seeds/$t
  args=("$corpus")
  [ -d "$seeds" ] && args+=("$seeds")
  echo "fuzz: $t for ${secs}s"
  "$build/bin/$t" -max_total_time="$secs" -rss_limit_mb=2048 -print_final_stats=0 "${args[@]}" 2>$build/$t.log || {
    tail -50 $build/$t.log
    echo "fuzz: $t FAILED"
    exit 1
  }
done
echo "fuzz: all targets clean"
