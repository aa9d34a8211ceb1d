#!/usr/bin/env bash
# Builds every libFuzzer target with clang-19 and runs each for a bounded time, JOBS targets at
# a time (default: the number of usable cores).
# Usage: [FUZZ_OPT=-O0] [JOBS=n] scripts/fuzz.sh [seconds per target]   (default 20)
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-20}
jobs=${JOBS:-$(nproc)}
build=build/fuzz
# Line tables for readable sanitizer reports. FUZZ_OPT (default -O1) sets the optimisation:
# -O1 fuzzes faster, -O0 builds in about half the time (CI's short runs take it).
opt=${FUZZ_OPT:--O1}
CC=clang-19 CXX=clang++-19 cmake -S . -B $build -G Ninja -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=$opt -g1" "-DCMAKE_C_FLAGS_DEBUG=$opt -g1" -DORV_FUZZ=ON >/dev/null
cmake --build $build -j "$jobs" --target fuzz
targets=$(cat $build/fuzz-targets.txt 2>/dev/null || true)
if [ -z "$targets" ]; then
  echo "fuzz: no targets"
  exit 0
fi

# One target's bounded run; its exit status goes to $build/<target>.rc, its output to .log.
run() {
  local t=$1 corpus=$build/corpus/$1 seeds=fuzz/seeds/$1
  mkdir -p "$corpus"
  local args=("$corpus")
  [ -d "$seeds" ] && args+=("$seeds")
  local rc=0
  "$build/bin/$t" -max_total_time="$secs" -rss_limit_mb=2048 -print_final_stats=0 "${args[@]}" >"$build/$t.log" 2>&1 || rc=$?
  echo "$rc" >"$build/$t.rc"
}

running=0
for t in $targets; do
  rm -f "$build/$t.rc"
  echo "fuzz: $t for ${secs}s"
  run "$t" &
  running=$((running + 1))
  if ((running >= jobs)); then
    wait -n || true
    running=$((running - 1))
  fi
done
wait

failed=0
for t in $targets; do
  rc=$(cat "$build/$t.rc" 2>/dev/null || echo "none")
  if [ "$rc" != 0 ]; then
    tail -50 "$build/$t.log"
    echo "fuzz: $t FAILED (exit $rc)"
    failed=1
  fi
done
[ "$failed" = 0 ] || exit 1
echo "fuzz: all targets clean"
