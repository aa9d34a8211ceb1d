/*
 * Checks the text forms against fixed instants under pinned zones, and LongNow by its shape, since
 * its value changes. A pinned zone lasts as long as its object, so the scope of that object
 * decides which zone a check sees. The zone strings follow POSIX, where the sign is reversed:
 * "<+05>-5" is five hours ahead of UTC.
 */
#include "orvane/common/lib/receipt/timetext/timetext.h"
#include "orvane/common/lib/testenv/zone.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace orvane::common::lib::receipt::timetext {
namespace {

// Pins the process's zone for one test and puts the old one back.
using TimetextZone = ::orvane::common::lib::testenv::PinnedZone;

TEST(ReceiptTimetext, Forms) {
  using namespace std::chrono;
  const sys_seconds t = sys_days{2024y / 5 / 13} + 10h + 31min + 1s;
  {
    // Each block ends before the next zone is pinned, so the pins never overlap.
    TimetextZone z("UTC0");
    EXPECT_EQ(DateTime(t), "2024-05-13 10:31:01");
    EXPECT_EQ(Long(t), "2024-05-13 10:31:01 +0000 UTC");
  }
  {
    TimetextZone z("<+05>-5");
    EXPECT_EQ(DateTime(t), "2024-05-13 15:31:01");
    EXPECT_EQ(Long(t), "2024-05-13 15:31:01 +0500 +05");
  }
  {
    // Three and a half hours behind UTC, which tests the minus sign and the minutes of the offset:
    // 10:31:01 becomes 07:01:01.
    TimetextZone z("NST+3:30");
    EXPECT_EQ(Long(t), "2024-05-13 07:01:01 -0330 NST");
  }
}

TEST(ReceiptTimetext, LongFraction) {
  using namespace std::chrono;
  TimetextZone z("<+05>-5");
  const sys_seconds t = sys_days{2024y / 5 / 13} + 10h + 31min + 1s;
  // The fractions cover none at all, trailing zeros to drop, leading zeros to keep, and both a
  // long fraction and a dropped zero.
  struct Case {
    nanoseconds frac;
    const char* want;
  } cases[] = {
      {0ns, "2024-05-13 15:31:01 +0500 +05"},
      {250ms, "2024-05-13 15:31:01.25 +0500 +05"},
      {1ns, "2024-05-13 15:31:01.000000001 +0500 +05"},
      {123456780ns, "2024-05-13 15:31:01.12345678 +0500 +05"},
  };
  for (const auto& c : cases) EXPECT_EQ(Long(sys_time<nanoseconds>(t) + c.frac), c.want);
  // Whole seconds far beyond the nanosecond clock's range still print.
  EXPECT_EQ(Long(sys_seconds(sys_days{4124y / 5 / 13})), "4124-05-13 05:00:00 +0500 +05");
  // Before 1970 the fraction still counts forward from the whole second.
  EXPECT_EQ(Long(sys_time<nanoseconds>(sys_days{1969y / 12 / 31} + 23h + 59min + 59s + 500ms)),
            "1970-01-01 04:59:59.5 +0500 +05");
}

TEST(ReceiptTimetext, NanoForms) {
  using namespace std::chrono;
  const sys_time<nanoseconds> t = sys_days{2024y / 5 / 13} + 10h + 31min + 1s;
  struct Case {
    const char* zone;
    nanoseconds frac;
    const char* plain;
    const char* rfc3339;
  } cases[] = {
      {"UTC0", 0ns, "2024-05-13 10:31:01", "2024-05-13T10:31:01Z"},
      {"UTC0", 1000ns, "2024-05-13 10:31:01.000001", "2024-05-13T10:31:01.000001Z"},
      {"<+05>-5", 250ms, "2024-05-13 15:31:01.25", "2024-05-13T15:31:01.25+05:00"},
      {"NST+3:30", 123456789ns, "2024-05-13 07:01:01.123456789", "2024-05-13T07:01:01.123456789-03:30"},
  };
  for (const auto& c : cases) {
    // Pinned anew for each row and released at the end of the pass.
    TimetextZone z(c.zone);
    // The zone is added to the message because a failure would not otherwise name the row.
    EXPECT_EQ(Nano(t + c.frac), c.plain) << c.zone;
    EXPECT_EQ(Nano(t + c.frac, NanoForm::RFC3339), c.rfc3339) << c.zone;
  }
  // Before 1970 the fraction still counts forward from the whole second.
  TimetextZone z("UTC0");
  // Half a second before 1970 must read as 59.5, not as a negative fraction.
  EXPECT_EQ(Nano(sys_time<nanoseconds>(sys_days{1969y / 12 / 31} + 23h + 59min + 59s + 500ms), NanoForm::RFC3339),
            "1969-12-31T23:59:59.5Z");
}

TEST(ReceiptTimetext, LongNowHasMonotonicSuffix) {
  using namespace std::chrono;
  TimetextZone z("<+05>-5");
  // The date is taken before and after the call, because midnight may pass in between; either one
  // is accepted.
  const std::string day = DateTime(floor<seconds>(system_clock::now())).substr(0, 10);
  const std::string s = LongNow();
  const std::string day2 = DateTime(floor<seconds>(system_clock::now())).substr(0, 10);
  EXPECT_TRUE(s.starts_with(day) || s.starts_with(day2)) << s;
  const auto m = s.find(" +0500 +05 m=+");
  ASSERT_NE(m, std::string::npos) << s;
  // The marker is 14 characters long, so this starts at the first digit of the elapsed seconds.
  const std::string secs = s.substr(m + 14);
  const auto dot = secs.find('.');
  ASSERT_NE(dot, std::string::npos) << s;
  // Exactly nine decimals, zeros included.
  EXPECT_EQ(secs.size() - dot - 1, 9u) << s;
  EXPECT_EQ(secs.find_first_not_of("0123456789."), std::string::npos) << s;
}

}  // namespace
}  // namespace orvane::common::lib::receipt::timetext
