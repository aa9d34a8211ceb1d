# The project's commands. `make run` and `make test` work on a fresh Debian machine as root.
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 20
# Optimisation of the fuzz build: -O1 fuzzes faster, -O0 builds in about half the time.
FUZZ_OPT ?= -O1
# ccache keys on paths relative to the checkout, so a fresh clone elsewhere reuses the cache.
CCACHE_BASEDIR ?= $(CURDIR)
export CCACHE_BASEDIR
export CCACHE_NOHASHDIR = 1

SHELL := /bin/bash

# Compiler warnings as errors: ON in CI (.ci/run); `make build`, `test` and `release` follow the
# value given.
WERROR ?= OFF
# Sets ORV_WERROR of build directory $(1) to $(WERROR) when its cache holds another value.
werror = grep -qx 'ORV_WERROR:BOOL=$(WERROR)' $(1)/CMakeCache.txt || cmake -S . -B $(1) -DORV_WERROR=$(WERROR) >/dev/null

.PHONY: all setup build test tsan release run bench fuzz clean

all: build

setup:
	@scripts/setup.sh

# Debug build with AddressSanitizer and UndefinedBehaviorSanitizer: what the tests run on
# (line tables only: enough for the sanitizers' stack traces, and quicker to build).
build/test/build.ninja: CMakeLists.txt | setup
	@cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1 -DORV_SANITIZE=ON >/dev/null

build/release/build.ninja: CMakeLists.txt | setup
	@cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DORV_BUILD_TESTS=OFF -DORV_BUILD_BENCH=ON >/dev/null

build: setup build/test/build.ninja
	@$(call werror,build/test)
	@cmake --build build/test -j $(JOBS)

# CTest runs each test suite in one process (cmake/GTestSuites.cmake). Ends with the names of
# the tests that skipped, read from the tests' output (in CI a missing real component fails
# instead).
test: build
	@cd build/test && set -o pipefail && ctest -j $(JOBS) --output-on-failure --no-tests=error | tee ctest.log; \
	  rc=$$?; skipped=$$(sed -nE 's/^\[  SKIPPED \] ([A-Za-z0-9_/]+\.[A-Za-z0-9_/]+).*/\1/p' Testing/Temporary/LastTest.log | sort -u); \
	  if [ -n "$$skipped" ]; then echo "skipped tests:"; echo "$$skipped" | sed 's/^/  /'; else echo "skipped tests: none"; fi; \
	  exit $$rc

# ThreadSanitizer build of the concurrent packages' tests (the operator bus), in its own directory.
build/tsan/build.ninja: CMakeLists.txt | setup
	@cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1 -DORV_TSAN=ON -DORV_TEST_PER_PACKAGE=ON >/dev/null

tsan: setup build/tsan/build.ninja
	@cmake --build build/tsan -j $(JOBS) --target tsan_tests
	@cd build/tsan && ctest -j $(JOBS) --output-on-failure --no-tests=error

# The release executable alone (what `make run` starts), without running it; with BENCH=1 also
# every benchmark, built (not run) from the same objects.
release: setup build/release/build.ninja
	@$(call werror,build/release)
	@cmake --build build/release -j $(JOBS) --target quorvel $(if $(BENCH),bench)

run: setup build/release/build.ninja
	@cmake --build build/release -j $(JOBS) --target quorvel
	@scripts/run.sh

bench: setup build/release/build.ninja
	@cmake --build build/release -j $(JOBS) --target bench
	@for b in $$(cat build/release/bench-targets.txt); do echo "== $$b"; build/release/bin/$$b || exit 1; done

fuzz: setup
	@JOBS=$(JOBS) FUZZ_OPT=$(FUZZ_OPT) scripts/fuzz.sh $(FUZZ_SECONDS)

clean:
	rm -rf build
