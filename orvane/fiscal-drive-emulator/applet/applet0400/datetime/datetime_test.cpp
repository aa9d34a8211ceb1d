/*
 * Checks the packed time functions against literal byte images and known calendar cases. Most
 * times are built by Write through the At helper, so the first test pins Write's layout with
 * literal bytes, and the validity table uses raw bytes to reach values that Write cannot produce.
 * The last test redirects the process-wide scratch windows and has to put them back for whatever
 * runs after it.
 */
#include "orvane/fiscal-drive-emulator/applet/applet0400/datetime/datetime.h"

#include <gtest/gtest.h>

namespace orvane::fiscal_drive_emulator::applet::applet0400::datetime {
namespace {

using javacard::lang::Bytes;

using bufferable::BaseBufferable;

constexpr Field kF{0, 8};

// The view v is bound to b's own bytes, so what Write stores through v can be read back from b.
struct Time {
  Bytes b;
  BaseBufferable v{8};
  explicit Time(Bytes x) : b(std::move(x)) { v.Set_(b, 0); }
};

Time At(int y, int mo, int d, int h, int mi, int s) {
  Time t(Bytes(8, 0));
  Write(t.v, kF, y, mo, d, h, mi, s);
  return t;
}

// The second case shows that nothing is validated: year 12025 keeps its last four digits, and
// month and day 0 are written as they are.
TEST(DatetimeWrite, PackedLayout) {
  EXPECT_EQ(At(2025, 3, 5, 9, 0, 52).b, (Bytes{0x20, 0x25, 0x03, 0x05, 0x54, 0x09, 0x00, 0x52}));
  EXPECT_EQ(At(12025, 0, 0, 0, 0, 0).b, (Bytes{0x20, 0x25, 0x00, 0x00, 0x54, 0x00, 0x00, 0x00}));
}

// Apart from the all-zero row, each rejected row is wrong in a single part, so it exercises one
// check. The accepted rows include both ends of the year range, 1900 and 9999.
TEST(DatetimeIsValid, AcceptsAndRejects) {
  struct Case {
    Bytes b;
    bool ok;
  } cases[] = {
      {{0x20, 0x24, 0x02, 0x29, 0x54, 0x23, 0x59, 0x59}, true},
      {{0x20, 0x00, 0x02, 0x29, 0x54, 0x00, 0x00, 0x00}, true},   // 2000 is a leap year
      {{0x19, 0x00, 0x01, 0x01, 0x54, 0x00, 0x00, 0x00}, true},
      {{0x99, 0x99, 0x12, 0x31, 0x54, 0x23, 0x59, 0x59}, true},
      {{0x20, 0x25, 0x02, 0x29, 0x54, 0x00, 0x00, 0x00}, false},  // 2025 is not
      {{0x21, 0x00, 0x02, 0x29, 0x54, 0x00, 0x00, 0x00}, false},  // 2100 is not
      {{0x20, 0x25, 0x04, 0x31, 0x54, 0x00, 0x00, 0x00}, false},
      {{0x20, 0x25, 0x03, 0x00, 0x54, 0x00, 0x00, 0x00}, false},  // day 00
      {{0x20, 0x25, 0x00, 0x01, 0x54, 0x00, 0x00, 0x00}, false},  // month 00
      {{0x20, 0x25, 0x13, 0x01, 0x54, 0x00, 0x00, 0x00}, false},  // month 13
      {{0x20, 0x25, 0x03, 0x05, 0x54, 0x24, 0x00, 0x00}, false},  // hour 24
      {{0x20, 0x25, 0x03, 0x05, 0x54, 0x00, 0x60, 0x00}, false},  // minute 60
      {{0x20, 0x25, 0x03, 0x05, 0x54, 0x00, 0x00, 0x60}, false},  // second 60
      {{0x18, 0x99, 0x12, 0x31, 0x54, 0x00, 0x00, 0x00}, false},  // 1899
      {{0x20, 0x25, 0x03, 0x05, 0x20, 0x09, 0x00, 0x52}, false},  // no "T"
      {{0x20, 0x25, 0x03, 0x05, 0x55, 0x09, 0x00, 0x52}, false},
      {{0x20, 0x2A, 0x03, 0x05, 0x54, 0x09, 0x00, 0x52}, false},  // nibble above 9
      {{0x20, 0x25, 0x03, 0x05, 0x54, 0x09, 0x00, 0x5F}, false},
      {Bytes(8, 0), false},
  };
  for (const auto& c : cases) {
    Time t(c.b);
    EXPECT_EQ(IsValid(t.v, kF), c.ok) << testing::PrintToString(c.b);
  }
}

// Minutes do not count: 10:59 to 13:00 is the walk from hour 10 to hour 13, 3 steps, although
// barely two hours pass.
TEST(DatetimeHours, WholeHourStepsAcrossCalendarBoundaries) {
  struct Case {
    Time from, to;
    int limit;
    bool more;
  } cases[] = {
      {At(2024, 2, 28, 23, 10, 0), At(2024, 2, 29, 1, 50, 0), 2, false},  // 2 steps
      {At(2024, 12, 31, 22, 0, 0), At(2025, 1, 1, 1, 0, 0), 2, true},     // 3 steps
      {At(2025, 3, 5, 10, 0, 0), At(2025, 3, 5, 9, 0, 0), 2, true},       // before: walk never meets it
      {At(2025, 3, 5, 10, 59, 0), At(2025, 3, 5, 13, 0, 0), 2, true},     // 10:59 -> 13:00 is 3 steps
      {At(2025, 3, 5, 9, 59, 0), At(2025, 3, 5, 14, 0, 0), 4, true},
      {At(2025, 3, 5, 9, 59, 0), At(2025, 3, 5, 13, 59, 0), 4, false},
      {At(2025, 2, 28, 23, 0, 0), At(2025, 3, 1, 0, 0, 0), 1, false},     // no 29 February in 2025
      {At(2025, 3, 5, 9, 0, 0), At(2025, 3, 5, 9, 59, 59), 0, false},
  };
  for (auto& c : cases) {
    EXPECT_EQ(HoursBetweenMoreThanLimit(c.from.v, kF, c.to.v, kF, c.limit), c.more)
        << testing::PrintToString(c.from.b) << " " << testing::PrintToString(c.to.b);
  }
  EXPECT_EQ(hoursBetween(2024, 12, 31, 22, 2025, 1, 1, 1, 100), 3);
  EXPECT_EQ(hoursBetween(2024, 2, 28, 0, 2024, 3, 1, 0, 100), 48);
  // The target lies a year back, so the walk runs into its cap and returns 7.
  EXPECT_EQ(hoursBetween(2025, 1, 1, 0, 2024, 1, 1, 0, 7), 7);
}

TEST(DatetimeOrder, NullAndBeforeEqual) {
  Time a = At(2025, 3, 5, 9, 0, 52), b = At(2025, 3, 5, 9, 0, 53), z(Bytes(8, 0));
  EXPECT_TRUE(IsBeforeEqual(a.v, kF, a.v, kF));
  EXPECT_TRUE(IsBeforeEqual(a.v, kF, b.v, kF));
  EXPECT_FALSE(IsBeforeEqual(b.v, kF, a.v, kF));
  EXPECT_TRUE(IsNull(z.v, kF));
  EXPECT_FALSE(IsNull(a.v, kF));
  EXPECT_TRUE(IsBeforeEqual(z.v, kF, a.v, kF));
}

// The window starts at byte 8 of the array, and the conversion fills 7 bytes of it, with the year
// pairs swapped to 0x25 0x20.
TEST(DatetimeScratch, ConversionLandsInTheAssignedWindow) {
  Bytes scratch(16, 0xEE);
  std::int16_t shorts[4] = {};
  SetScratch(scratch, 8, shorts);
  Time t = At(2025, 3, 5, 9, 0, 52);
  conver2Temp(t.b, 0);
  EXPECT_EQ(Bytes(scratch.begin() + 8, scratch.begin() + 15), (Bytes{0x25, 0x20, 0x03, 0x05, 0x09, 0x00, 0x52}));
  EXPECT_EQ(hoursBetween(2025, 3, 5, 9, 2025, 3, 5, 11, 10), 2);
  // The walk counts in the assigned array itself, which is left at the hour it reached.
  EXPECT_EQ(shorts[3], 11);
  Bytes tiny(4);
  SetScratch(tiny, 0, shorts);
  // The time itself is valid, so IsValid gets as far as the conversion, which needs 8 bytes and
  // finds 4.
  EXPECT_THROW(IsValid(t.v, kF), javacard::lang::Failure);
  // The windows still point at this test's local arrays, which are about to go out of scope.
  SetScratch({}, 0, {});
}

}  // namespace
}  // namespace orvane::fiscal_drive_emulator::applet::applet0400::datetime
