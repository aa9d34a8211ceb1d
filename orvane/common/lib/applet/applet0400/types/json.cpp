/*
 * Turns raw bytes and times into the strings that a record's JSON form carries. The ToJSON
 * overloads in the header call these two functions, and neither keeps state between calls.
 */
#include "orvane/common/lib/applet/applet0400/types/json.h"

#include <ctime>

#include "orvane/common/lib/format/format.h"

namespace orvane::common::lib::applet::applet0400::types {

std::string Base64(std::span<const std::uint8_t> b) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Rounds up to whole groups of three: 4 bytes need (4 + 2) / 3 * 4 = 8 characters, padding
  // included.
  out.reserve((b.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= b.size(); i += 3) {
    const std::uint32_t v = b[i] << 16 | b[i + 1] << 8 | b[i + 2];
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  // Missing bytes count as zero bits: the single byte "f" gives "Zg==".
  if (const std::size_t rest = b.size() - i; rest > 0) {
    const std::uint32_t v = b[i] << 16 | (rest == 2 ? b[i + 1] << 8 : 0);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += rest == 2 ? kAlphabet[v >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

std::string RFC3339(Time t) {
  const std::time_t tt = t.time_since_epoch().count();
  std::tm tm{};
  localtime_r(&tt, &tm);
  std::string out = format::Sprintf("%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                    tm.tm_hour, tm.tm_min, tm.tm_sec);
  const long offset = tm.tm_gmtoff;
  if (offset == 0) return out + "Z";
  const long a = offset < 0 ? -offset : offset;
  // The sign is printed apart, because dividing a negative offset would put a minus in both parts;
  // -12600 seconds gives "-03:30".
  return out + format::Sprintf("%s%02d:%02d", offset < 0 ? "-" : "+", a / 3600, a / 60 % 60);
}

}  // namespace orvane::common::lib::applet::applet0400::types
