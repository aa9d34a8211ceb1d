/*
 * Reads, checks, compares and writes packed times inside the caller's buffers. Reading takes two
 * stages: conver2Temp puts the digit pairs into the scratch window, then ReadScratch turns them
 * into numbers, so the parts must be read out before the next conversion overwrites them. IsValid
 * and the hour limit check both take this path, while ordering compares the packed bytes directly.
 * Ranges are judged only in IsValid and isValidDate; the hour walk and Write take their numbers as
 * given.
 */
#include "orvane/fiscal-drive-emulator/applet/applet0400/datetime/datetime.h"

#include <algorithm>

#include "orvane/fiscal-drive-emulator/javacard/framework/framework.h"

namespace orvane::fiscal_drive_emulator::applet::applet0400::datetime {

using bufferable::Position;
using javacard::lang::Add16;
using javacard::lang::CheckBounds;
using javacard::lang::CheckRange;

namespace {

constexpr int kLen = 8;

struct Windows {
  bufferable::Scratch<std::uint8_t, kLen> bytes;
  bufferable::Scratch<std::int16_t, 4> shorts;
};

Windows& Scratch() {
  static Windows w;
  return w;
}

// The two decimal digits of a byte (tens in the high nibble) as a number; not validated.
std::int16_t Dec(std::uint8_t b) { return static_cast<std::int16_t>((b >> 4) * 10 + (b & 0x0F)); }
// The value is reduced as an unsigned 16-bit number, so even a negative one yields two decimal
// digits: 52 gives 0x52, and -1 becomes 65535 and gives 0x35.
std::uint8_t Packed(int v) {
  const int x = static_cast<std::uint16_t>(v) % 100;
  return static_cast<std::uint8_t>((x / 10) << 4 | x % 10);
}

// A month outside 1 to 12 falls into the 30-day default, so isValidDate checks the month before it
// asks.
std::int16_t DaysInMonth(std::int16_t year, std::int16_t month) {
  switch (month) {
    case 2:
      return (year % 4 == 0 && (year % 100 != 0 || year % 400 == 0)) ? 29 : 28;
    case 1: case 3: case 5: case 7: case 8: case 10: case 12:
      return 31;
    default:
      return 30;
  }
}

// The parts of the time converted into the scratch window: year, month, day, hour, minute, second.
struct Parts {
  std::int16_t year, month, day, hour, minute, second;
};
// The window holds the low year pair first: 0x25 0x20 gives 20 * 100 + 25 = 2025.
Parts ReadScratch() {
  const auto& w = Scratch().bytes;
  const std::uint8_t* s = w.array.data() + w.offset;
  return Parts{static_cast<std::int16_t>(Dec(s[1]) * 100 + Dec(s[0])), Dec(s[2]), Dec(s[3]), Dec(s[4]), Dec(s[5]),
               Dec(s[6])};
}

}  // namespace

// Window sizes are checked at use, in conver2Temp and hoursBetween.
void SetScratch(std::span<std::uint8_t> array, std::int16_t offset, std::span<std::int16_t> shorts) {
  Scratch().bytes.Set(array, offset);
  Scratch().shorts.Set(shorts, 0);
}

bool IsNull(const Bufferable& v, Field field) { return bufferable::AllZero(v, field, kLen); }

bool IsValid(const Bufferable& v, Field field) {
  const std::int16_t pos = Position(v, field);
  CheckRange(v.GetBuffer(), pos, kLen);
  const auto b = v.GetBuffer().subspan(pos, kLen);
  if (b[4] != kTimeMark) return false;
  // The mark 0x54 has decimal nibbles itself, so one test can cover all 8 bytes. Without it 0x2A
  // would read as 2 * 10 + 10 = 30 and pass as a year pair.
  if (!std::all_of(b.begin(), b.end(), [](std::uint8_t x) { return (x >> 4) <= 9 && (x & 0x0F) <= 9; })) {
    return false;
  }
  conver2Temp(v.GetBuffer(), pos);
  const Parts p = ReadScratch();
  if (p.hour > 23 || p.minute > 59 || p.second > 59) return false;
  return isValidDate(p.year, p.month, p.day);
}

bool isValidDate(std::int16_t year, std::int16_t month, std::int16_t day) {
  if (year < 1900 || year > 9999) return false;
  if (month < 1 || month > 12) return false;
  return day >= 1 && day <= DaysInMonth(year, month);
}

std::int16_t hoursBetween(std::int16_t year1, std::int16_t month1, std::int16_t day1, std::int16_t hour1,
                          std::int16_t year2, std::int16_t month2, std::int16_t day2, std::int16_t hour2,
                          std::int16_t count) {
  std::span<std::int16_t> c = Scratch().shorts.array;
  if (c.size() < 4) javacard::lang::Raise(javacard::lang::kIndexOutOfBounds);
  c[0] = year1;
  c[1] = month1;
  c[2] = day1;
  c[3] = hour1;
  for (std::int16_t steps = 0;; steps = Add16(steps, 1)) {
    // The match is tested before the cap, and a target that is not met also returns count, so a
    // result equal to count does not tell the two apart.
    if ((c[0] == year2 && c[1] == month2 && c[2] == day2 && c[3] == hour2) || steps == count) return steps;
    c[3] = Add16(c[3], 1);
    if (c[3] > 23) {
      c[3] = 0;
      c[2] = Add16(c[2], 1);
      if (c[2] > DaysInMonth(c[0], c[1])) {
        c[2] = 1;
        c[1] = Add16(c[1], 1);
        if (c[1] > 12) {
          c[1] = 1;
          c[0] = Add16(c[0], 1);
        }
      }
    }
  }
}

bool HoursBetweenMoreThanLimit(const Bufferable& from, Field fromField, const Bufferable& to, Field toField,
                               std::int16_t limit) {
  conver2Temp(from.GetBuffer(), Position(from, fromField));
  const Parts a = ReadScratch();
  conver2Temp(to.GetBuffer(), Position(to, toField));
  const Parts b = ReadScratch();
  // One step past the limit settles the answer: with limit 2 the walk ends after at most 3 steps,
  // and 2 < 3 holds both for a target 3 hours ahead and for one already past.
  return limit < hoursBetween(a.year, a.month, a.day, a.hour, b.year, b.month, b.day, b.hour, Add16(limit, 1));
}

bool IsBeforeEqual(const Bufferable& a, Field fa, const Bufferable& b, Field fb) {
  return javacard::framework::ArrayCompare(a.GetBuffer(), Position(a, fa), b.GetBuffer(), Position(b, fb), kLen) <= 0;
}

void conver2Temp(std::span<const std::uint8_t> bytes, std::int16_t offset) {
  CheckRange(bytes, offset, kLen);
  auto& w = Scratch().bytes;
  CheckBounds(w.array, w.offset, kLen);
  const std::uint8_t* t = bytes.data() + offset;
  // Collected in a local array first, so the source may overlap the scratch window.
  const std::uint8_t reordered[7] = {t[1], t[0], t[2], t[3], t[5], t[6], t[7]};
  std::copy_n(reordered, 7, w.array.data() + w.offset);
}

void Write(const Bufferable& v, Field field, std::int16_t year, std::int16_t month, std::int16_t day,
           std::int16_t hour, std::int16_t minute, std::int16_t second) {
  const std::int16_t pos = Position(v, field);
  CheckRange(v.GetBuffer(), pos, kLen);
  const int y = static_cast<std::uint16_t>(year) % 10000;
  std::uint8_t* b = v.GetBuffer().data() + pos;
  b[0] = Packed(y / 100);
  b[1] = Packed(y % 100);
  b[2] = Packed(month);
  b[3] = Packed(day);
  b[4] = kTimeMark;
  b[5] = Packed(hour);
  b[6] = Packed(minute);
  b[7] = Packed(second);
}

}  // namespace orvane::fiscal_drive_emulator::applet::applet0400::datetime
