#include "orvane/common/lib/bcd/packed_time.h"

#include "orvane/common/lib/bcd/bcd.h"

#if defined(__SANITIZE_THREAD__)
// mktime re-reads the zone rules on every call, under a lock inside the C library that
// ThreadSanitizer cannot see; without this it reports the library's own guarded writes as races
// between threads that read times at once. Linked with LocalWallTime, the only mktime caller.
extern "C" const char* __tsan_default_suppressions() {
  return "race:tzset_internal\nrace:__tz_compute\nrace:__tzfile_compute\nrace:__tzfile_read\n";
}
#endif

namespace orvane::common::lib::bcd {
namespace {

// Two decimal digits, tens in the high nibble.
std::uint8_t Pack2(int v) { return static_cast<std::uint8_t>((v / 10 % 10) << 4 | (v % 10)); }
int Unpack2(std::uint8_t b) { return 10 * (b >> 4) + (b & 0x0F); }

}  // namespace

std::time_t LocalWallTime(int year, int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

PackedTime PackTime(const std::tm& wall) {
  int year = (wall.tm_year + 1900) % 10000;
  if (year < 0) year += 10000;
  return {Pack2(year / 100), Pack2(year % 100), Pack2(wall.tm_mon + 1), Pack2(wall.tm_mday),
          kTimeMarker,       Pack2(wall.tm_hour), Pack2(wall.tm_min), Pack2(wall.tm_sec)};
}

PackedTime PackTimeLocal(std::chrono::sys_seconds t) {
  const std::time_t secs = static_cast<std::time_t>(t.time_since_epoch().count());
  std::tm tm{};
  localtime_r(&secs, &tm);
  return PackTime(tm);
}

errors::Result<std::chrono::sys_seconds> UnpackTime(std::span<const std::uint8_t> b) {
  PackedTime w{};
  for (std::size_t i = 0; i < b.size() && i < w.size(); ++i) w[i] = b[i];
  if (w[4] != kTimeMarker) return errors::Errorf("not a bcd time %x", std::span<const std::uint8_t>(w));
  const std::span<const std::uint8_t> ws(w);
  TRY(CheckBCD(ws.subspan(0, 4)), "not a bcd time %x", errors::Limit(b));
  // The hour is digit-tested too: a byte such as 1A must not pass as hour 20.
  TRY(CheckBCD(ws.subspan(5, 1)), "not a bcd time %x", errors::Limit(b));
  TRY(CheckBCD(ws.subspan(6, 2)), "not a bcd time %x", errors::Limit(b));

  const int year = 100 * Unpack2(w[0]) + Unpack2(w[1]);
  if (year < 1999 || year > 9999) return errors::Errorf("illegal year %v", year);
  const int month = Unpack2(w[2]);
  if (month < 1 || month > 12) return errors::Errorf("illegal month %v", month);
  const int day = Unpack2(w[3]);
  if (day < 1 || day > 31) return errors::Errorf("illegal day %v", day);
  const int hour = Unpack2(w[5]);
  if (hour > 23) return errors::Errorf("illegal hour %v", hour);
  const int minute = Unpack2(w[6]);
  if (minute > 59) return errors::Errorf("illegal minute %v", minute);
  const int second = Unpack2(w[7]);
  if (second > 60) return errors::Errorf("illegal second %v", second);

  const std::time_t t = LocalWallTime(year, month, day, hour, minute, second);
  if (t == static_cast<std::time_t>(-1)) return errors::Errorf("illegal year %v", year);
  return std::chrono::sys_seconds(std::chrono::seconds(t));
}

}  // namespace orvane::common::lib::bcd
