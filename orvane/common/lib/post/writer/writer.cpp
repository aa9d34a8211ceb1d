/*
 * Turns texts and doubles into JSON tokens at the end of a string the caller owns; the header's
 * Writer calls it for keys, text values and floats. AppendString handles ASCII itself and asks
 * ValidRune about every other byte, while AppendU spells the numeric escapes. Nothing is kept
 * between calls.
 */
#include "orvane/common/lib/post/writer/writer.h"

#include <array>

namespace orvane::common::lib::post::writer {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes exactly four hex digits, highest first, so cp must fit 16 bits; 0x2028 gives the digits
// 2, 0, 2, 8.
void AppendU(std::string& out, unsigned cp) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 0xF];
}

// The length of the valid UTF-8 sequence at s[i], 0 when the byte starts none.
std::size_t ValidRune(std::string_view s, std::size_t i, unsigned& cp) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned c0 = b(i);
  const std::size_t left = s.size() - i;
  // Tests k against left before reading, so a sequence cut off at the end of s fails instead of
  // reading past it.
  auto cont = [&](std::size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) {
    return k < left && b(i + k) >= lo && b(i + k) <= hi;
  };
  // 0xC0 and 0xC1 could only begin overlong forms, hence the start at 0xC2. Bytes D0 9E give 0x10
  // << 6 | 0x1E = 0x41E.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (!cont(1)) return 0;
    cp = (c0 & 0x1F) << 6 | (b(i + 1) & 0x3F);
    return 2;
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    const unsigned lo = c0 == 0xE0 ? 0xA0 : 0x80;  // no overlong forms
    const unsigned hi = c0 == 0xED ? 0x9F : 0xBF;  // no surrogates
    if (!cont(1, lo, hi) || !cont(2)) return 0;
    cp = (c0 & 0x0F) << 12 | (b(i + 1) & 0x3F) << 6 | (b(i + 2) & 0x3F);
    return 3;
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    const unsigned lo = c0 == 0xF0 ? 0x90 : 0x80;
    const unsigned hi = c0 == 0xF4 ? 0x8F : 0xBF;  // nothing above U+10FFFF
    if (!cont(1, lo, hi) || !cont(2) || !cont(3)) return 0;
    cp = (c0 & 0x07) << 18 | (b(i + 1) & 0x3F) << 12 | (b(i + 2) & 0x3F) << 6 | (b(i + 3) & 0x3F);
    return 4;
  }
  return 0;
}

}  // namespace

void AppendString(std::string& out, std::string_view s) {
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<':
        case '>':
        case '&': AppendU(out, c); break;
        default:
          if (c < 0x20) AppendU(out, c);
          else out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    unsigned cp = 0;
    const std::size_t n = ValidRune(s, i, cp);
    if (n == 0) {
      out += "\\ufffd";
      // Skips one byte only, so the next byte gets its own chance to start a sequence.
      ++i;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) AppendU(out, cp);
    else out.append(s.substr(i, n));
    i += n;
  }
  out += '"';
}

bool AppendFloat(std::string& out, double v) {
  if (!std::isfinite(v)) return false;
  const double a = std::fabs(v);
  // Zero is excepted because it is below 1e-6 and would otherwise take the exponent form.
  const bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  std::array<char, 64> buf{};
  const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v,
                               exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string t(buf.data(), r.ptr);
  if (exp) {
    // "1.5e-07" -> "1.5e-7", "1e+21" stays.
    const std::size_t e = t.find('e');
    // to_chars writes at least two exponent digits, so there is at most one leading zero to drop.
    if (e != std::string::npos && e + 2 < t.size() && t[e + 2] == '0' && e + 3 < t.size()) t.erase(e + 2, 1);
  }
  out += t;
  return true;
}

}  // namespace orvane::common::lib::post::writer
