/*
 * Builds time texts from shared pieces: Local splits a whole second into calendar fields, then the
 * append helpers add date, time and fraction, and the callers add the offset. Nanosecond times are
 * first floored to a second, with the remainder passed on as the fraction. The one piece of state
 * kept here is the start reading of the monotonic clock, which LongNow subtracts.
 */
#include "orvane/common/lib/receipt/timetext/timetext.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string_view>

namespace orvane::common::lib::receipt::timetext {
namespace {

// The monotonic clock's reading at process start, the origin of LongNow's "m=".
const std::chrono::steady_clock::time_point kStart = std::chrono::steady_clock::now();

std::tm Local(std::chrono::sys_seconds t) {
  const std::time_t secs = static_cast<std::time_t>(t.time_since_epoch().count());
  std::tm tm{};
  // The _r form fills the caller's struct, so threads do not share a result buffer.
  localtime_r(&secs, &tm);
  return tm;
}

void AppendDateTime(std::string& out, const std::tm& tm, char sep = ' ') {
  char buf[64];
  // tm_year counts from 1900 and tm_mon from 0. The year is widened before the addition so that a
  // far year cannot overflow an int.
  const int n = std::snprintf(buf, sizeof buf, "%04lld-%02d-%02d%c%02d:%02d:%02d",
                              static_cast<long long>(tm.tm_year) + 1900, tm.tm_mon + 1, tm.tm_mday, sep, tm.tm_hour,
                              tm.tm_min, tm.tm_sec);
  out.append(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}

// "." and up to nine digits of `frac` (0 <= frac < 1 s), trailing zeros dropped; nothing for 0.
void AppendFraction(std::string& out, std::chrono::nanoseconds frac) {
  if (frac.count() == 0) return;
  char digits[16];
  // Padding to nine digits keeps the leading zeros: 1 ns is "000000001", and 250 ms is
  // "250000000", trimmed to "25". Zero has already returned, so the trimming stops at a nonzero
  // digit.
  std::snprintf(digits, sizeof digits, "%09lld", static_cast<long long>(frac.count()));
  std::string_view f(digits, 9);
  while (f.back() == '0') f.remove_suffix(1);
  out += '.';
  out += f;
}

}  // namespace

std::string DateTime(std::chrono::sys_seconds t) {
  std::string out;
  AppendDateTime(out, Local(t));
  return out;
}

namespace {

// The Long form of the whole second `secs` and `frac` nanoseconds into it (0 <= frac < 1 s).
// Kept in seconds, so every time a sys_seconds holds prints, far years included.
std::string LongOf(std::chrono::sys_seconds secs, std::chrono::nanoseconds frac) {
  const std::tm tm = Local(secs);
  std::string out;
  AppendDateTime(out, tm);
  AppendFraction(out, frac);
  const long off = tm.tm_gmtoff;
  // The offset is split from its absolute value so that the sign appears once: -12600 s gives 3
  // and 30, printed as "-0330".
  const long a = std::labs(off);
  char buf[32];
  const int n = std::snprintf(buf, sizeof buf, " %c%02ld%02ld ", off < 0 ? '-' : '+', a / 3600, (a / 60) % 60);
  out.append(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
  out += tm.tm_zone != nullptr ? tm.tm_zone : "";
  return out;
}

}  // namespace

std::string Long(std::chrono::sys_seconds t) { return LongOf(t, std::chrono::nanoseconds(0)); }

std::string Long(std::chrono::sys_time<std::chrono::nanoseconds> t) {
  // Floor, not truncation, keeps the fraction non-negative before 1970: -0.5 s becomes second -1
  // plus 0.5 s.
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  return LongOf(secs, t - secs);
}

std::string Nano(std::chrono::sys_time<std::chrono::nanoseconds> t, NanoForm form) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const std::tm tm = Local(secs);
  std::string out;
  AppendDateTime(out, tm, form == NanoForm::RFC3339 ? 'T' : ' ');
  AppendFraction(out, t - secs);
  // The plain form carries no offset, so it ends here.
  if (form != NanoForm::RFC3339) return out;
  const long off = tm.tm_gmtoff;
  // Every zone at offset zero gets "Z", whatever its name.
  if (off == 0) return out + "Z";
  const long a = std::labs(off);
  char buf[16];
  const int n = std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", off < 0 ? '-' : '+', a / 3600, (a / 60) % 60);
  out.append(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

std::string LongNow() {
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - kStart);
  const long long ns = elapsed.count();
  const long long a = ns < 0 ? -ns : ns;
  char buf[48];
  // The remainder is padded to nine digits and not trimmed, unlike the wall-clock fraction: 1.5 s
  // gives " m=+1.500000000".
  std::snprintf(buf, sizeof buf, " m=%c%lld.%09lld", ns < 0 ? '-' : '+', a / 1000000000, a % 1000000000);
  return Long(std::chrono::system_clock::now()) + buf;
}

}  // namespace orvane::common::lib::receipt::timetext
