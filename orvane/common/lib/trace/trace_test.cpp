#include "orvane/common/lib/trace/trace.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <latch>
#include <set>
#include <thread>
#include <vector>

namespace orvane::common::lib::trace {
namespace {

std::chrono::system_clock::time_point LocalTime(int y, int mo, int d, int h, int mi, int s, int ms) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm)) + std::chrono::milliseconds(ms);
}

TEST(TraceFilePath, LayoutOfDirectoriesAndName) {
  setenv("TZ", "Asia/Tashkent", 1);
  tzset();
  const auto t = LocalTime(2026, 1, 31, 9, 5, 7, 42);
  EXPECT_EQ(GenTraceFilePathAt(t, "10.0.0.1:5000", "ZZ000000000001"),
            "2026/01/31/09/05/20260131090507.042-10.0.0.1:5000-ZZ000000000001-error.txt");
}

TEST(TraceFilePath, OutsideTextCannotAddDirectories) {
  const std::string p = GenTraceFilePath("../../etc", "a/b\\c d");
  EXPECT_EQ(std::count(p.begin(), p.end(), '/'), 5);
  EXPECT_NE(p.find("-.._.._etc-a_b_c_d-error.txt"), std::string::npos) << p;
}

// The first path of a millisecond has the plain form; the further ones of that millisecond a
// sequence number after the milliseconds; a later millisecond starts plain again; a millisecond
// left behind (the clock stepped back) gets a number never handed out before.
TEST(TraceFilePath, SequenceWithinAMillisecond) {
  setenv("TZ", "Asia/Tashkent", 1);
  tzset();
  const auto t = LocalTime(2026, 1, 31, 9, 5, 7, 42);
  const auto at = [](std::chrono::system_clock::time_point when, std::uint64_t seq) {
    return GenTraceFilePathAt(when, "10.0.0.1", "ZZ000000000001", seq);
  };
  EXPECT_EQ(at(t, 1), "2026/01/31/09/05/20260131090507.042.1-10.0.0.1-ZZ000000000001-error.txt");

  TracePathSequence seq;
  const auto later = t + std::chrono::milliseconds(1);
  struct Step {
    std::chrono::system_clock::time_point t;
    std::uint64_t want;
  };
  const std::vector<Step> steps = {
      {t, 0},
      {t + std::chrono::microseconds(999), 1},  // the same millisecond
      {t, 2},
      {later, 0},
      {later, 1},
      {t, 6},      // stepped back: the number of calls so far
      {t, 7},
      {later, 2},  // the latest millisecond goes on counting
      {t + std::chrono::seconds(1), 0},
  };
  std::set<std::string> paths;
  for (const Step& s : steps) {
    const std::uint64_t n = seq.Next(s.t);
    EXPECT_EQ(n, s.want);
    EXPECT_TRUE(paths.insert(at(s.t, n)).second) << at(s.t, n);
  }
}

// Many threads at once never get the same path, and each millisecond's first path keeps the
// plain form.
TEST(TraceFilePath, UniqueAcrossThreads) {
  constexpr int kThreads = 8;
  constexpr int kEach = 2000;
  std::vector<std::vector<std::string>> got(kThreads);
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      for (int k = 0; k < kEach; ++k) got[i].push_back(GenTraceFilePath("10.0.0.1", "ZZ000000000001"));
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> all;
  std::set<std::string> plain;  // the milliseconds that have a plain path
  std::set<std::string> numbered;
  for (const auto& v : got) {
    for (const auto& p : v) {
      ASSERT_TRUE(all.insert(p).second) << "twice: " << p;
      const std::string name = p.substr(p.rfind('/') + 1);
      const std::string stamp = name.substr(0, name.find('-'));  // "YYYYMMDDhhmmss.mmm[.n]"
      ASSERT_GE(stamp.size(), 18u) << p;
      if (stamp.size() == 18) {
        plain.insert(stamp);
      } else {
        ASSERT_EQ(stamp[18], '.') << p;
        numbered.insert(stamp.substr(0, 18));
      }
    }
  }
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
  for (const auto& ms : numbered) EXPECT_TRUE(plain.contains(ms)) << "numbered paths without a plain one: " << ms;
}

}  // namespace
}  // namespace orvane::common::lib::trace
