// Text forms of the receipt and report times, in the process's local zone.
//
//   DateTime  "2024-05-13 15:31:01"             (tables, Z-report info lines)
//   Long      "2024-05-13 15:31:01 +0500 +05"   (messages and info lines: the numeric zone
//                                               offset, then the zone's abbreviation)
//             "2024-05-13 15:31:01.25 +0500 +05" for a time with a fraction of a second: up to
//                                               nine digits, trailing zeros dropped (no "."
//                                               at all when the fraction is zero)
//   Nano      "2024-05-13 15:31:01.25"          (bus pings: DateTime with Long's fraction)
//             "2024-05-13T15:31:01.25+05:00"    (`NanoForm::RFC3339`: RFC 3339 with that
//                                               fraction and the offset, "Z" for zero)
//   LongNow   the current time in the Long form followed by " m=+12.345678901": the seconds
//             elapsed since the process started, nine decimals (the monotonic clock)
//
// Thread safety: pure functions; they read the process's TZ setting.
#pragma once

#include <chrono>
#include <string>

namespace orvane::common::lib::receipt::timetext {

std::string DateTime(std::chrono::sys_seconds t);
std::string Long(std::chrono::sys_seconds t);
std::string Long(std::chrono::sys_time<std::chrono::nanoseconds> t);
enum class NanoForm { Plain, RFC3339 };
std::string Nano(std::chrono::sys_time<std::chrono::nanoseconds> t, NanoForm form = NanoForm::Plain);
std::string LongNow();

}  // namespace orvane::common::lib::receipt::timetext
