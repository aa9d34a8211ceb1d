// The 8-byte packed date-time of the fiscal drive, its files and the operator messages.
//
// Byte layout (ordinary packed decimal: TENS digit in the high nibble, most significant first):
//
//   0 century (year digits 1-2)   1 year within the century (digits 3-4)
//   2 month 01..12                3 day 01..31
//   4 the marker 0x54 ('T')       5 hour 00..23
//   6 minute 00..59               7 second 00..59 (60 accepted when read)
//
// Example: 31 January 2024 12:05:09 is 20 24 01 31 54 12 05 09. The bytes are the wall clock
// of the zone the writer used; the reader returns the moment in the process's local zone.
//
// Thread safety: pure functions; the local-zone conversions read the process's TZ setting.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <span>

#include "orvane/common/lib/errors/errors.h"

namespace orvane::common::lib::bcd {

inline constexpr std::uint8_t kTimeMarker = 0x54;
using PackedTime = std::array<std::uint8_t, 8>;

// The packed form of wall-clock fields as they stand (std::tm numbering: tm_year counts from
// 1900, tm_mon from 0). Years outside 0..9999 keep their last four digits.
PackedTime PackTime(const std::tm& wall);

// The packed form of a moment in the local zone (sub-second parts are dropped).
PackedTime PackTimeLocal(std::chrono::sys_seconds t);
template <class Duration>
PackedTime PackTime(std::chrono::time_point<std::chrono::system_clock, Duration> t) {
  return PackTimeLocal(std::chrono::floor<std::chrono::seconds>(t));
}

// The moment of a wall-clock time in the local zone (year as written, month 1..12), daylight
// saving as the zone's rules have it; out-of-range fields roll forward. -1 when the system
// cannot represent it.
std::time_t LocalWallTime(int year, int month, int day, int hour, int minute, int second);

// Reads the first 8 bytes of `b` (missing bytes count as zero, further bytes are ignored) and
// returns the moment they name in the local zone. Out-of-range combinations roll forward
// (day 31 of a 30-day month is day 1 of the next, second 60 is second 0 of the next minute).
// Years up to 9999 are representable, so the result is kept in seconds.
errors::Result<std::chrono::sys_seconds> UnpackTime(std::span<const std::uint8_t> b);

}  // namespace orvane::common::lib::bcd
