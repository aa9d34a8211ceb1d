// The emulated applet's 8-byte packed times, worked on in place inside their records.
//
// Layout (the shared packed time): century, year within the century, month, day, the letter
// "T" (0x54), hour, minute, second; each number byte two decimal digits with the tens digit in
// the HIGH nibble (the opposite of the packed-decimal numbers): 2025-03-05 09:00:52 is
// 20 25 03 05 54 09 00 52. Byte-wise unsigned comparison orders packed times in time; eight
// zero bytes are a time not set (null).
//
// `IsValid` and `HoursBetweenMoreThanLimit` work through an 8-byte scratch window and a scratch
// array of four int16 values that the applet assigns once (the byte window is shared with the
// packed-decimal arithmetic and the applet crypto); until then windows of the module's own are
// used.
//
// Thread safety: none; the scratch windows are process-wide (one card task).
#pragma once

#include <cstdint>
#include <span>

#include "orvane/fiscal-drive-emulator/applet/applet0400/bufferable/bufferable.h"

namespace orvane::fiscal_drive_emulator::applet::applet0400::datetime {

using bufferable::Bufferable;
using bufferable::Field;

// The "T" byte at offset 4.
inline constexpr std::uint8_t kTimeMark = 0x54;

// Points the scratch windows at 8 bytes of `array` from `offset` and at the 4 values of `shorts`
// (both must outlive their use); an empty array or value list restores the module's own.
void SetScratch(std::span<std::uint8_t> array, std::int16_t offset, std::span<std::int16_t> shorts);

// All 8 bytes are zero.
bool IsNull(const Bufferable& v, Field field);
// A valid packed time: "T" at byte 4, every nibble 0 to 9, hour <= 23, minute and second <= 59,
// a valid date of the years 1900 to 9999. Never repairs anything.
bool IsValid(const Bufferable& v, Field field);
// Year 1900..9999, month 1..12, day 1..days of that month (Gregorian leap years).
bool isValidDate(std::int16_t year, std::int16_t month, std::int16_t day);
// Whole-hour steps from (year1, month1, day1, hour1) until (year2, ...) is met, at most count.
std::int16_t hoursBetween(std::int16_t year1, std::int16_t month1, std::int16_t day1, std::int16_t hour1,
                          std::int16_t year2, std::int16_t month2, std::int16_t day2, std::int16_t hour2,
                          std::int16_t count);
// More than `limit` whole-hour steps lead from the first time to the second (minutes and
// seconds ignored); also true whenever the second time lies before the first.
bool HoursBetweenMoreThanLimit(const Bufferable& from, Field fromField, const Bufferable& to, Field toField,
                               std::int16_t limit);
// Time a is earlier than or equal to time b (unsigned byte-wise comparison).
bool IsBeforeEqual(const Bufferable& a, Field fa, const Bufferable& b, Field fb);
// Copies the packed time at `offset` into the scratch window with its digit pairs reordered for
// reading: year low pair, year high pair, month, day, hour, minute, second ("T" dropped).
void conver2Temp(std::span<const std::uint8_t> bytes, std::int16_t offset);
// Writes the packed time of the parts (lowest four digits of the year, lowest two of the rest);
// nothing is validated.
void Write(const Bufferable& v, Field field, std::int16_t year, std::int16_t month, std::int16_t day,
           std::int16_t hour, std::int16_t minute, std::int16_t second);

}  // namespace orvane::fiscal_drive_emulator::applet::applet0400::datetime
