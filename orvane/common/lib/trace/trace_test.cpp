#include "orvane/common/lib/trace/trace.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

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

}  // namespace
}  // namespace orvane::common::lib::trace
