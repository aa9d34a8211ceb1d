#include "orvane/common/lib/stacktrace/stacktrace.h"

#include <gtest/gtest.h>

#include "orvane/common/lib/stacktrace/dwarf.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <latch>
#include <sstream>
#include <thread>
#include <vector>

namespace orvane::common::lib::stacktrace {
namespace {

[[gnu::noinline]] std::string StackHere() { return StackTrace(); }

[[gnu::noinline]] std::size_t CaptureHere(std::span<std::uintptr_t> pcs) { return Capture(pcs); }

// Two calls inlined into a third function, each call's line noted after it.
[[gnu::always_inline]] inline std::size_t Inner(std::span<std::uintptr_t> pcs) { return Capture(pcs); }
constexpr int kInnerLine = __LINE__ - 1;
[[gnu::always_inline]] inline std::size_t Middle(std::span<std::uintptr_t> pcs) { return Inner(pcs); }
constexpr int kMiddleLine = __LINE__ - 1;
[[gnu::noinline]] std::size_t Outer(std::span<std::uintptr_t> pcs) { return Middle(pcs); }
constexpr int kOuterLine = __LINE__ - 1;

// Keeps the recursion from becoming a loop.
[[gnu::noinline]] std::size_t Deep(int n, std::span<std::uintptr_t> pcs) {
  if (n == 0) return Capture(pcs);
  const std::size_t k = Deep(n - 1, pcs);
  asm volatile("" ::: "memory");
  return k;
}

TEST(Stacktrace, NamesTheCallerWithFileAndLine) {
  std::uintptr_t pcs[kMaxFrames];
  const std::size_t n = CaptureHere(pcs);
  ASSERT_GT(n, 2u);
  const std::vector<Frame> frames = Frames(std::span<const std::uintptr_t>(pcs, n));
  ASSERT_FALSE(frames.empty());
  // Innermost first: the caller of Capture, with its source file and line.
  EXPECT_TRUE(frames[0].Function.starts_with("orvane::common::lib::stacktrace::(anonymous namespace)::CaptureHere("))
      << frames[0].Function;
  EXPECT_TRUE(frames[0].File.ends_with("/orvane/common/lib/stacktrace/stacktrace_test.cpp")) << frames[0].File;
  // Cleaned: no "." element, ".." only leading (a path the line tables give relative to the build).
  {
    std::istringstream parts(frames[0].File);
    bool leading = true;
    for (std::string el; std::getline(parts, el, '/');) {
      EXPECT_NE(el, ".") << frames[0].File;
      if (el == "..") {
        EXPECT_TRUE(leading) << frames[0].File;
      } else {
        leading = false;
      }
    }
  }
  EXPECT_GT(frames[0].Line, 0);
  EXPECT_EQ(frames[0].PC, pcs[0]);
  bool test_body = false;
  for (const Frame& f : frames) {
    test_body |= f.Function.find("Stacktrace_NamesTheCallerWithFileAndLine_Test::TestBody") != std::string::npos;
  }
  EXPECT_TRUE(test_body);
}

// Two lines a frame: the function, then a tab and file:line (or pc=0x... without lines).
// An extended opcode whose length wraps the offset back to the program's start ends the run
// instead of looping over the table for ever.
TEST(StacktraceDwarf, ALineProgramThatJumpsBackEnds) {
  // 00 (extended), the length 2^64 - 11 in ten ULEB bytes (start + length wraps to 0), a sub-op.
  const std::array<std::uint8_t, 12> program = {0x00, 0xF5, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                                0xFF, 0xFF, 0xFF, 0x01, 0x03};
  const std::array<std::uint8_t, 12> lengths = {0, 1, 1, 1, 1, 0, 0, 0, 1, 0, 0, 1};
  dwarf::Sections sec;
  sec.Line = program;
  dwarf::LineHeader h;
  h.OpcodeBase = 13;
  h.LineRange = 14;
  h.StdLengths = lengths.data();
  h.End = program.size();
  std::uint64_t file = 0, line = 0;
  EXPECT_FALSE(dwarf::LineAt(sec, h, 0x1000, file, line));
}

TEST(Stacktrace, RenderLayout) {
  const std::string st = StackHere();
  EXPECT_TRUE(st.starts_with("orvane::common::lib::stacktrace::(anonymous namespace)::StackHere()\n\t")) << st;
  EXPECT_NE(st.find("/stacktrace_test.cpp:"), std::string::npos) << st;
  EXPECT_EQ(st.find("StackTrace("), std::string::npos) << "the capturing function is not shown: " << st;
  std::istringstream in(st);
  std::string line;
  int i = 0;
  while (std::getline(in, line)) {
    if (i++ % 2 == 0) {
      EXPECT_FALSE(line.empty() || line[0] == '\t') << line;
    } else {
      EXPECT_TRUE(line.starts_with("\t")) << line;
      EXPECT_TRUE(line.starts_with("\tpc=0x") || line.find(':') != std::string::npos) << line;
    }
  }
  EXPECT_EQ(i % 2, 0);
  EXPECT_TRUE(st.ends_with("\n"));
}

// A deep stack is cut: Capture at the span's size, Frames at kMaxFrames.
TEST(Stacktrace, DeepStackIsCut) {
  std::vector<std::uintptr_t> pcs(200);
  const std::size_t n = Deep(300, pcs);
  EXPECT_EQ(n, pcs.size());
  const auto frames = Frames(pcs);
  EXPECT_EQ(frames.size(), kMaxFrames);
  std::uintptr_t few[3];
  EXPECT_EQ(Deep(10, few), 3u);
}

// The stacks of `n` threads that name them at the same moment.
std::vector<std::string> StacksAtOnce(int n) {
  std::vector<std::string> got(n);
  std::latch start(n);
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      got[i] = StackHere();
    });
  }
  for (auto& t : threads) t.join();
  return got;
}

bool NamedWhole(const std::string& st) {
  return st.starts_with("orvane::common::lib::stacktrace::(anonymous namespace)::StackHere()\n\t") &&
         st.find("/stacktrace_test.cpp:") != std::string::npos;
}

// Many threads naming stacks at once all get the whole named stack.
TEST(Stacktrace, ManyThreadsAtOnce) {
  for (const auto& st : StacksAtOnce(32)) EXPECT_TRUE(NamedWhole(st)) << st;
}

// A call inlined at an address is a frame of its own, named, with the line of the call it
// makes; the frame out of it stands at the line where it was inlined.
TEST(Stacktrace, InlinedCallsAreFramesOfTheirOwn) {
  std::uintptr_t pcs[kMaxFrames];
  const std::size_t n = Outer(pcs);
  const std::vector<Frame> frames = Frames(std::span<const std::uintptr_t>(pcs, n));
  ASSERT_GE(frames.size(), 4u);
  const struct {
    const char* Name;
    int Line;
  } want[] = {{"Inner", kInnerLine}, {"Middle", kMiddleLine}, {"Outer", kOuterLine}};
  for (std::size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(i);
    EXPECT_NE(frames[i].Function.find(want[i].Name), std::string::npos) << frames[i].Function;
    EXPECT_TRUE(frames[i].File.ends_with("/stacktrace_test.cpp")) << frames[i].File;
    EXPECT_EQ(frames[i].Line, want[i].Line);
    EXPECT_EQ(frames[i].PC, pcs[0]);
  }
  EXPECT_TRUE(frames[2].Function.starts_with("orvane::common::lib::stacktrace::(anonymous namespace)::Outer("))
      << "the holding function by its qualified name: " << frames[2].Function;
  EXPECT_NE(frames[3].Function.find("Stacktrace_InlinedCallsAreFramesOfTheirOwn_Test::TestBody"), std::string::npos)
      << frames[3].Function;
  EXPECT_EQ(frames[3].PC, pcs[1]);
}

// The tables are read at the first naming, however many threads name their first stack at
// once: in a fresh process, every one of them gets its whole named stack.
TEST(StacktraceDeathTest, FirstNamingFromManyThreadsAtOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const auto got = StacksAtOnce(32);
        const auto good = std::count_if(got.begin(), got.end(), NamedWhole);
        std::fprintf(stderr, "%d of 32 named\n", static_cast<int>(good));
        std::_Exit(good == 32 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "32 of 32 named");
}

}  // namespace
}  // namespace orvane::common::lib::stacktrace
