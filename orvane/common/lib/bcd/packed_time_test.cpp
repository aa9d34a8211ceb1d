/*
 * Checks both directions between moments and packed bytes with the process's zone pinned. The
 * conversions read that zone, so each test calls Zone before its first one. Expected moments are
 * written in UTC and expected bytes as local wall clock, which leaves the zone offset to the code
 * under test. The cases cover fixed layouts, a random round trip, rolling dates, and refused input
 * with its exact messages.
 */
#include "orvane/common/lib/bcd/packed_time.h"
#include "orvane/common/lib/testenv/zone.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace orvane::common::lib::bcd {
namespace {

using namespace std::chrono;
using Bytes = std::vector<std::uint8_t>;

// Pins the process's zone for one test (POSIX rules, so no zone database is needed) and puts
// the previous setting back afterwards.
class BcdPackedTime : public ::testing::Test {
 protected:
  void Zone(const char* tz) { zone_.Set(tz); }

 private:
  ::orvane::common::lib::testenv::PinnedZone zone_;
};

// Five hours east of UTC, no daylight saving.
constexpr const char* kPlus5 = "UTC-5";
// Central European time with its daylight-saving rules.
constexpr const char* kCet = "CET-1CEST,M3.5.0,M10.5.0/3";

// Uses the chrono calendar alone, without the C library's zone rules, so the pinned zone cannot
// shift an expected value.
sys_seconds Utc(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s};
}

// Takes at most 8 bytes, as std::copy does not check the room in p; a shorter list leaves zeros at
// the end.
PackedTime P(std::initializer_list<std::uint8_t> b) {
  PackedTime p{};
  std::copy(b.begin(), b.end(), p.begin());
  return p;
}

TEST_F(BcdPackedTime, LayoutTensHighAndLocalZone) {
  Zone(kPlus5);
  const PackedTime want = P({0x20, 0x24, 0x01, 0x31, 0x54, 0x12, 0x05, 0x09});
  // 12:05:09 local is 07:05:09 UTC.
  const sys_seconds t = Utc(2024, 1, 31, 7, 5, 9);
  EXPECT_EQ(PackTime(t), want);
  EXPECT_EQ(PackTime(system_clock::time_point(t) + milliseconds(999)), want);  // fractions dropped
  std::tm wall{};
  // tm_year 124 is 2024 and tm_mon 0 is January. These fields are already wall clock, so this
  // overload applies no zone.
  wall.tm_year = 124, wall.tm_mon = 0, wall.tm_mday = 31, wall.tm_hour = 12, wall.tm_min = 5, wall.tm_sec = 9;
  EXPECT_EQ(PackTime(wall), want);
  auto back = UnpackTime(want);
  ASSERT_TRUE(back.has_value()) << errors::Detailed(back.error());
  EXPECT_EQ(*back, t);

  Zone(kCet);
  // Summer: UTC+2; winter: UTC+1.
  EXPECT_EQ(PackTime(Utc(2024, 7, 15, 8, 0, 0)), P({0x20, 0x24, 0x07, 0x15, 0x54, 0x10, 0x00, 0x00}));
  EXPECT_EQ(UnpackTime(P({0x20, 0x24, 0x07, 0x15, 0x54, 0x10, 0x00, 0x00})).value(), Utc(2024, 7, 15, 8, 0, 0));
  // Winter side: 09:00:52 at UTC+1 is 08:00:52 UTC.
  EXPECT_EQ(UnpackTime(P({0x20, 0x25, 0x03, 0x05, 0x54, 0x09, 0x00, 0x52})).value(), Utc(2025, 3, 5, 8, 0, 52));
}

TEST_F(BcdPackedTime, RoundTripOverTheRange) {
  // The round trip needs a zone without daylight saving: where clocks go back, one wall time names
  // two moments and the packed form cannot tell them apart.
  Zone(kPlus5);
  std::mt19937_64 rng(3);
  const auto lo = Utc(1999, 1, 1, 0, 0, 0).time_since_epoch().count();
  // 18:59:59 UTC is 23:59:59 in this zone, the last second of year 9999; a later moment would be
  // packed as year 0000.
  const auto hi = Utc(9999, 12, 31, 18, 59, 59).time_since_epoch().count();
  for (int i = 0; i < 3000; ++i) {
    const sys_seconds t{seconds{lo + static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(hi - lo))}};
    const PackedTime p = PackTime(t);
    // Independent check of the fields against the civil calendar.
    const auto local = t + hours{5};
    const auto dp = floor<days>(local);
    const year_month_day ymd{dp};
    const hh_mm_ss hms{local - dp};
    auto two = [](unsigned v) { return static_cast<std::uint8_t>((v / 10) << 4 | (v % 10)); };
    const unsigned y = static_cast<unsigned>(int(ymd.year()));
    ASSERT_EQ(p, (PackedTime{two(y / 100), two(y % 100), two(unsigned(ymd.month())), two(unsigned(ymd.day())), 0x54,
                             two(hms.hours().count()), two(hms.minutes().count()),
                             two(static_cast<unsigned>(hms.seconds().count()))}));
    auto back = UnpackTime(p);
    ASSERT_TRUE(back.has_value());
    ASSERT_EQ(*back, t);
  }
}

TEST_F(BcdPackedTime, RollsForwardAndReadsPrefix) {
  Zone(kPlus5);
  // Day 31 of April is the first of May; second 60 is the next minute.
  EXPECT_EQ(UnpackTime(P({0x20, 0x24, 0x04, 0x31, 0x54, 0x05, 0x00, 0x00})).value(), Utc(2024, 5, 1, 0, 0, 0));
  // 23:59:60 becomes midnight of 1 January 2025 local time, which is 19:00 UTC on 31 December.
  EXPECT_EQ(UnpackTime(P({0x20, 0x24, 0x12, 0x31, 0x54, 0x23, 0x59, 0x60})).value(), Utc(2024, 12, 31, 19, 0, 0));
  // February 2023 has 28 days, so day 30 lands on 2 March; 05:00 local is 00:00 UTC.
  EXPECT_EQ(UnpackTime(P({0x20, 0x23, 0x02, 0x30, 0x54, 0x05, 0x00, 0x00})).value(), Utc(2023, 3, 2, 0, 0, 0));
  // Bytes after the eighth are ignored.
  EXPECT_EQ(UnpackTime(Bytes{0x20, 0x24, 0x01, 0x31, 0x54, 0x12, 0x05, 0x09, 0xFF, 0xFF}).value(),
            Utc(2024, 1, 31, 7, 5, 9));
  // Largest year.
  EXPECT_EQ(UnpackTime(P({0x99, 0x99, 0x12, 0x31, 0x54, 0x23, 0x59, 0x59})).value(), Utc(9999, 12, 31, 18, 59, 59));
  EXPECT_EQ(PackTime(Utc(9999, 12, 31, 18, 59, 59)), P({0x99, 0x99, 0x12, 0x31, 0x54, 0x23, 0x59, 0x59}));
}

TEST_F(BcdPackedTime, Errors) {
  Zone(kPlus5);
  struct Case {
    Bytes in;
    const char* reason;
    const char* context;  // the last call-log message, when it differs from the reason
  };
  // UnpackTime tests the marker first, then the digits, then the ranges from year to second.
  // CheckBCD sees only a slice, so its index counts from the start of that slice: F9 in byte 7 is
  // reported at 1, because the slice begins at byte 6, and 1A in byte 5 at 0. The digit row with
  // nine input bytes expects only the first eight in its context.
  const Case cases[] = {
      {{0x20, 0x24, 0x13, 0x01, 0x54, 0, 0, 0}, "illegal month 13", nullptr},
      {{0x20, 0x24, 0x00, 0x01, 0x54, 0, 0, 0}, "illegal month 0", nullptr},
      {{0x19, 0x98, 0x01, 0x01, 0x54, 0, 0, 0}, "illegal year 1998", nullptr},
      {{0x20, 0x24, 0x01, 0x32, 0x54, 0, 0, 0}, "illegal day 32", nullptr},
      {{0x20, 0x24, 0x01, 0x00, 0x54, 0, 0, 0}, "illegal day 0", nullptr},
      {{0x20, 0x24, 0x01, 0x01, 0x54, 0x24, 0, 0}, "illegal hour 24", nullptr},
      {{0x20, 0x24, 0x01, 0x01, 0x54, 0x23, 0x60, 0}, "illegal minute 60", nullptr},
      {{0x20, 0x24, 0x01, 0x01, 0x54, 0x23, 0x59, 0x61}, "illegal second 61", nullptr},
      {{0x20, 0x24, 0x01, 0x31, 0x20, 0x12, 0x05, 0x09}, "not a bcd time 2024013120120509", nullptr},
      // Fewer than 5 bytes fail on the marker of the zero-padded work area.
      {{0x20, 0x24, 0x01, 0x31}, "not a bcd time 2024013100000000", nullptr},
      {{}, "not a bcd time 0000000000000000", nullptr},
      {{0x20, 0x2A, 0x01, 0x31, 0x54, 0x12, 0x05, 0x09, 0x77}, "not a bcd digit at 1: 2a",
       "not a bcd time 202a013154120509"},
      {{0x20, 0x24, 0x01, 0x31, 0x54, 0x12, 0x05, 0xF9}, "not a bcd digit at 1: f9",
       "not a bcd time 20240131541205f9"},
      {{0x20, 0x24, 0x01, 0x31, 0x54, 0x1A, 0x05, 0x09}, "not a bcd digit at 0: 1a",
       "not a bcd time 20240131541a0509"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    auto r = UnpackTime(c.in);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), c.reason);
    // A row without context demands a single log entry: the error comes straight from UnpackTime,
    // not from a failed CheckBCD with a message added on top.
    if (c.context) EXPECT_EQ(r.error()->CallLog.back().Message, c.context);
    else EXPECT_EQ(r.error()->CallLog.size(), 1u);
  }
}

}  // namespace
}  // namespace orvane::common::lib::bcd
