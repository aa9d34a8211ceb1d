/*
 * Turns format texts and type-erased values into strings. VFormat copies literal text, parses the
 * flags, width and precision of one verb into a fresh State, then lets the next Arg render itself;
 * VPrint and VPrintln skip the parsing and render each value under 'v'. The renderers build a
 * piece of text and mostly hand it to State::Pad, which appends to the one output string that the
 * State refers to, so the order of calls is the order of the output. Signed and unsigned integers
 * meet in FormatInteger as a magnitude and a sign. Mistakes in a format text become markers such
 * as "%!d(MISSING)" in the result, not exceptions.
 */
#include "orvane/common/lib/format/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace orvane::common::lib::format {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char kUpperHex[] = "0123456789ABCDEF";

// Number of UTF-8 code points in s (invalid bytes count one each).
std::size_t RuneCount(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a sequence and are not counted, so the four bytes of
    // "äö" give 2.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) ++n;
  }
  return n;
}

// Byte length of the first `runes` code points of s.
std::size_t RunePrefix(std::string_view s, std::size_t runes) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      // The cut is made on reaching the lead byte after the last wanted code point, so a
      // multi-byte sequence stays whole: "äöü" with runes = 2 returns 4. A text with fewer code
      // points is returned at full length.
      if (n == runes) return i;
      ++n;
    }
  }
  return s.size();
}

// Decodes one UTF-8 code point at s[i]; returns -1 with size 1 for an invalid byte.
std::int32_t DecodeRune(std::string_view s, std::size_t i, std::size_t& size) {
  // The caller must pass i < s.size(). Since size is set to 1 before any check, every failing
  // return lets the caller move on by exactly one byte.
  const auto c0 = static_cast<unsigned char>(s[i]);
  size = 1;
  if (c0 < 0x80) return c0;
  int need = 0;
  std::int32_t r = 0;
  std::int32_t min = 0;
  // Each branch keeps the payload bits of the lead byte and the smallest value that needs this
  // length. For E2 82 AC, r runs 0x2, 0x82, 0x20AC, which is above 0x800 and so accepted with size
  // 3.
  if ((c0 & 0xE0) == 0xC0) { need = 1; r = c0 & 0x1F; min = 0x80; }
  else if ((c0 & 0xF0) == 0xE0) { need = 2; r = c0 & 0x0F; min = 0x800; }
  else if ((c0 & 0xF8) == 0xF0) { need = 3; r = c0 & 0x07; min = 0x10000; }
  else return -1;
  if (i + need >= s.size()) return -1;
  for (int k = 1; k <= need; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return -1;
    r = (r << 6) | (c & 0x3F);
  }
  // Rejects overlong forms, values beyond Unicode and surrogates. C0 80, for example, decodes to
  // 0, which is below its minimum of 0x80.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return -1;
  size = need + 1;
  return r;
}

void AppendRune(std::string& out, std::uint32_t r) {
  // Surrogates and values past the Unicode range have no valid UTF-8 form, so U+FFFD is written in
  // their place.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    // The lead byte carries the high bits and each following byte six more: 0xE4 becomes C3 A4.
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool IsPrintRune(std::int32_t r) {
  // False for characters that would be invisible or break a line in quoted output: control
  // characters, the soft hyphen, the byte order mark and the line and paragraph separators.
  // QuoteRuneInto then escapes them.
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r < 0xA0) return false;
  if (r == 0xAD || r == 0xFEFF || (r >= 0x2028 && r <= 0x2029)) return false;
  return true;
}

void QuoteRuneInto(std::string& out, std::int32_t r, char quote, bool ascii_only) {
  // Must come before the printable test, because the quote and the backslash are printable
  // themselves and would otherwise go out unescaped. Only the quote in use is escaped, so an
  // apostrophe stays bare inside double quotes.
  if (r == quote || r == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
    return;
  }
  if (ascii_only ? (r >= 0x20 && r < 0x7F) : IsPrintRune(r)) {
    AppendRune(out, static_cast<std::uint32_t>(r));
    return;
  }
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  char buf[16];
  if (r < 0x20 || r == 0x7F) std::snprintf(buf, sizeof buf, "\\x%02x", r);
  else if (r < 0x10000) std::snprintf(buf, sizeof buf, "\\u%04x", r);
  else std::snprintf(buf, sizeof buf, "\\U%08x", r);
  out += buf;
}

std::string QuoteWith(std::string_view s, bool ascii_only) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    std::size_t size = 1;
    const std::int32_t r = DecodeRune(s, i, size);
    // An invalid byte is shown as its raw value, and decoding resumes at the very next byte, so
    // valid text after it is still read properly.
    if (r < 0) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[i]));
      out += buf;
    } else {
      QuoteRuneInto(out, r, '"', ascii_only);
    }
    i += size;
  }
  out.push_back('"');
  return out;
}

// Hex of every byte, as %x / %X / "% x" / "%#x" print it.
void HexBytes(State& st, char verb, std::span<const std::uint8_t> b) {
  const char* digits = verb == 'X' ? kUpperHex : kLowerHex;
  std::size_t n = b.size();
  // A precision limits the number of input bytes, not of hex digits: "%.2x" of "abc" gives "6162".
  if (st.HasPrecision() && static_cast<std::size_t>(st.precision) < n) n = st.precision;
  std::string s;
  s.reserve(n * (st.space ? 5 : 2) + 2);
  for (std::size_t i = 0; i < n; ++i) {
    if (st.space && i > 0) s.push_back(' ');
    // Without the space flag the 0x stands once in front; with it, every byte gets its own. The
    // bytes 01 ab print as "0x01ab" under "%#x" and "0x01 0xab" under "%# x". Empty input gets no
    // prefix at all.
    if (st.sharp && (st.space || i == 0)) {
      s.push_back('0');
      s.push_back(verb == 'X' ? 'X' : 'x');
    }
    s.push_back(digits[b[i] >> 4]);
    s.push_back(digits[b[i] & 0x0F]);
  }
  st.Pad(s, true);
}

std::string TypeValue(const char* type_name, std::string_view v) {
  std::string s(type_name);
  s.push_back('=');
  s.append(v);
  return s;
}

}  // namespace

std::string Quote(std::string_view s) { return QuoteWith(s, false); }

void State::Pad(std::string_view s, bool zero_ok) {
  if (!HasWidth()) {
    out_.append(s);
    return;
  }
  const std::size_t runes = RuneCount(s);
  // Width is a minimum: text that already fills it is appended whole, never cut. This test also
  // keeps the unsigned subtraction below from wrapping.
  if (runes >= static_cast<std::size_t>(width)) {
    out_.append(s);
    return;
  }
  const std::size_t fill = static_cast<std::size_t>(width) - runes;
  // Left alignment wins over the zero flag, since zeros behind a number would change its value.
  if (minus) {
    out_.append(s);
    out_.append(fill, ' ');
  } else {
    // Zeros go in front of the whole text, sign included, so the number renderers place their own
    // zeros first and call this without zero_ok.
    out_.append(fill, zero && zero_ok ? '0' : ' ');
    out_.append(s);
  }
}

void BadVerb(State& st, char verb, const char* type_name, std::string_view value_v) {
  st.Write("%!");
  st.out().push_back(verb);
  st.Write("(");
  // The width is not applied to the marker: a 5 under "%s" gives "%!s(int32=5)" whatever the
  // width.
  st.Write(TypeValue(type_name, value_v));
  st.Write(")");
}

void FormatString(State& st, char verb, std::string_view s) {
  switch (verb) {
    case 'v':
    case 's': {
      // Truncation counts code points and happens before padding, so "%5.2s" of "abcdef" gives
      // three blanks and "ab". For 'q' it likewise cuts the source text, before quotes and escapes
      // are added.
      if (st.HasPrecision()) s = s.substr(0, RunePrefix(s, st.precision));
      st.Pad(s, true);
      return;
    }
    case 'q': {
      if (st.HasPrecision()) s = s.substr(0, RunePrefix(s, st.precision));
      // A backquoted text has no escapes, so this form is out of the question once the text holds
      // a backquote or a control character other than tab; it then falls back to double quotes.
      if (st.sharp && s.find('`') == std::string_view::npos) {
        bool raw_ok = true;
        for (char c : s) {
          if ((c < 0x20 && c != '\t') || c == 0x7F) raw_ok = false;
        }
        if (raw_ok) {
          std::string q = "`";
          q.append(s);
          q.push_back('`');
          st.Pad(q);
          return;
        }
      }
      st.Pad(QuoteWith(s, st.plus));
      return;
    }
    case 'x':
    case 'X':
      HexBytes(st, verb, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
      return;
    default:
      BadVerb(st, verb, "string", s);
  }
}

void FormatBytes(State& st, char verb, std::span<const std::uint8_t> b, const char* type_name) {
  switch (verb) {
    case 's':
    case 'q':
      FormatString(st, verb, std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
      return;
    case 'x':
    case 'X':
      HexBytes(st, verb, b);
      return;
    case 'v':
    case 'd': {
      // Each element in decimal; width and flags apply to the elements.
      st.Write("[");
      for (std::size_t i = 0; i < b.size(); ++i) {
        if (i > 0) st.Write(" ");
        // The same State goes to each element, so "%3v" of the bytes 1 and 2 gives "[  1   2]",
        // with the brackets unpadded.
        FormatUnsigned(st, verb, b[i], "uint8");
      }
      st.Write("]");
      return;
    }
    default: {
      std::string v;
      // The value is rendered into a separate string with default flags, so the marker shows the
      // plain list. The recursion ends at once because 'v' is handled above.
      State inner(v);
      FormatBytes(inner, 'v', b, type_name);
      BadVerb(st, verb, type_name, v);
    }
  }
}

namespace {

// Integer rendering shared by the signed and unsigned forms.
void FormatInteger(State& st, char verb, std::uint64_t mag, bool negative, const char* type_name) {
  int base = 10;
  const char* digits = kLowerHex;
  switch (verb) {
    case 'v':
    case 'd': base = 10; break;
    case 'x': base = 16; break;
    case 'X': base = 16; digits = kUpperHex; break;
    case 'o':
    case 'O': base = 8; break;
    case 'b': base = 2; break;
    case 'c': {
      std::string s;
      // The range is checked on the full 64 bits before narrowing; otherwise 0x100000041 would be
      // cut to 0x41 and print as 'A'.
      AppendRune(s, negative ? 0xFFFD : static_cast<std::uint32_t>(mag > 0x10FFFF ? 0xFFFD : mag));
      st.Pad(s);
      return;
    }
    case 'q': {
      std::string s = "'";
      const std::int32_t r = negative || mag > 0x10FFFF ? 0xFFFD : static_cast<std::int32_t>(mag);
      QuoteRuneInto(s, r, '\'', st.plus);
      s.push_back('\'');
      st.Pad(s);
      return;
    }
    case 'U': {
      char buf[32];
      std::snprintf(buf, sizeof buf, "U+%04llX", static_cast<unsigned long long>(mag));
      std::string s = buf;
      if (st.sharp && !negative && mag <= 0x10FFFF && IsPrintRune(static_cast<std::int32_t>(mag))) {
        s += " '";
        AppendRune(s, static_cast<std::uint32_t>(mag));
        s += "'";
      }
      st.Pad(s);
      return;
    }
    default: {
      std::string v;
      if (negative) v.push_back('-');
      v += std::to_string(mag);
      BadVerb(st, verb, type_name, v);
      return;
    }
  }
  // Digits, most significant first.
  char buf[72];
  // Digits are filled in from the end of the buffer, as the lowest comes out first: 255 in base 16
  // yields 'f' twice. Base 2 needs at most 64 places. The do-while makes zero print one "0".
  int pos = sizeof buf;
  std::uint64_t m = mag;
  do {
    buf[--pos] = digits[m % base];
    m /= base;
  } while (m != 0);
  std::string num(buf + pos, sizeof buf - pos);
  if (st.HasPrecision()) {
    // As in C, zero with precision 0 has no digits at all; otherwise the precision is a minimum
    // digit count, so "%.3d" of 7 gives "007".
    if (st.precision == 0 && mag == 0) num.clear();
    else if (static_cast<int>(num.size()) < st.precision) num.insert(0, st.precision - num.size(), '0');
  }
  std::string prefix;
  if (negative) prefix = "-";
  else if (st.plus) prefix = "+";
  else if (st.space) prefix = " ";
  if (st.sharp || verb == 'O') {
    switch (verb) {
      case 'x': prefix += "0x"; break;
      case 'X': prefix += "0X"; break;
      case 'b': prefix += "0b"; break;
      case 'o':
        // Octal adds its zero only when the digits do not already start with one: 8 gives "010",
        // while 0 stays "0".
        if (num.empty() || num[0] != '0') prefix += "0";
        break;
      case 'O': prefix += "0o"; break;
      default: break;
    }
  }
  // Zero fill belongs between prefix and digits: -42 under "%06d" has a total of 3, so three zeros
  // are inserted and "-00042" results. A precision turns this off, and Pad then fills with blanks.
  if (st.zero && !st.minus && st.HasWidth() && !st.HasPrecision()) {
    const int total = static_cast<int>(prefix.size() + num.size());
    if (total < st.width) num.insert(0, st.width - total, '0');
  }
  st.Pad(prefix + num);
}

}  // namespace

void FormatSigned(State& st, char verb, std::int64_t v, const char* type_name) {
  const bool negative = v < 0;
  // Negating in unsigned arithmetic also works for the smallest int64, whose magnitude of 2^63
  // does not fit the signed type.
  const std::uint64_t mag = negative ? (~static_cast<std::uint64_t>(v) + 1) : static_cast<std::uint64_t>(v);
  FormatInteger(st, verb, mag, negative, type_name);
}

void FormatUnsigned(State& st, char verb, std::uint64_t v, const char* type_name) {
  FormatInteger(st, verb, v, false, type_name);
}

void FormatBool(State& st, char verb, bool v) {
  if (verb == 'v' || verb == 't') {
    st.Pad(v ? "true" : "false");
    return;
  }
  BadVerb(st, verb, "bool", v ? "true" : "false");
}

void FormatNil(State& st, char verb) {
  (void)verb;
  // The verb makes no difference, so an empty pointer or optional prints the same under "%d" as
  // under "%v"; a width still applies.
  st.Pad("<nil>");
}

namespace {

// Shortest %g form with the exponent threshold of the default float form.
std::string ShortestFloat(double v, bool upper) {
  char buf[64];
  // to_chars without a precision gives the fewest digits that read back as the same double. Its
  // scientific form is then split into bare digits and an exponent and laid out anew below.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  // sci is d[.ddd]e[+-]XX
  const auto epos = sci.find('e');
  std::string mant = sci.substr(0, epos);
  const int exp = std::stoi(sci.substr(epos + 1));
  std::string digits;
  for (char c : mant) {
    if (c != '.' && c != '-') digits.push_back(c);
  }
  const bool neg = v < 0;
  std::string out = neg ? "-" : "";
  // From 1e21 up and below 1e-4 the exponent form is used, with at least two exponent digits: 1e-5
  // prints as "1e-05".
  if (exp < -4 || exp >= 21) {
    out += digits.substr(0, 1);
    if (digits.size() > 1) {
      out += ".";
      out += digits.substr(1);
    }
    out += upper ? "E" : "e";
    char eb[16];
    std::snprintf(eb, sizeof eb, "%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
    out += eb;
    return out;
  }
  // The exponent places the point. 0.001 has digits "1" and exponent -3, giving "0." and two
  // zeros; 100000 has "1" and 5, giving five zeros behind; 1.5 has "15" and 0, so the point falls
  // after the first digit.
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
  } else if (static_cast<int>(digits.size()) <= exp + 1) {
    out += digits;
    out.append(static_cast<std::size_t>(exp + 1 - static_cast<int>(digits.size())), '0');
  } else {
    out += digits.substr(0, exp + 1);
    out += ".";
    out += digits.substr(exp + 1);
  }
  return out;
}

}  // namespace

void FormatFloat(State& st, char verb, double v, const char* type_name) {
  std::string s;
  if (std::isnan(v)) {
    s = "NaN";
  } else if (std::isinf(v)) {
    s = v > 0 ? (st.plus ? "+Inf" : "Inf") : "-Inf";
  }
  if (!s.empty()) {
    // NaN and infinities are padded with blanks even under the zero flag, as they return before
    // the zero fill below.
    if (verb == 'v' || verb == 'e' || verb == 'E' || verb == 'f' || verb == 'F' || verb == 'g' || verb == 'G') {
      st.Pad(s);
    } else {
      BadVerb(st, verb, type_name, s);
    }
    return;
  }
  switch (verb) {
    case 'v':
    case 'g':
    case 'G':
      if (!st.HasPrecision()) {
        s = ShortestFloat(v, verb == 'G');
        break;
      }
      [[fallthrough]];
    case 'e':
    case 'E':
    case 'f':
    case 'F': {
      char spec[16];
      const char conv = verb == 'v' ? 'g' : (verb == 'F' ? 'f' : verb);
      // Only the '#' flag and the precision go to snprintf; sign and width are added afterwards.
      // The default of 6 serves the e and f forms, since 'v' and 'g' without precision have taken
      // the shortest form.
      std::snprintf(spec, sizeof spec, "%%%s.%d%c", st.sharp ? "#" : "", st.HasPrecision() ? st.precision : 6, conv);
      char buf[512];
      std::snprintf(buf, sizeof buf, spec, v);
      s = buf;
      break;
    }
    default: {
      BadVerb(st, verb, type_name, ShortestFloat(v, false));
      return;
    }
  }
  // The sign goes in front by appending to a new string: g++ 12 misreads an insert at 0 as an
  // overlapping copy (-Wrestrict).
  if (st.plus && s[0] != '-') s = std::string(1, '+') + s;
  else if (st.space && s[0] != '-') s = std::string(1, ' ') + s;
  if (st.zero && !st.minus && st.HasWidth() && static_cast<int>(s.size()) < st.width) {
    // Zeros go behind the sign: -3.14159 under "%08.2f" is first "-3.14", then "-0003.14".
    const std::size_t sign = (s[0] == '-' || s[0] == '+' || s[0] == ' ') ? 1 : 0;
    s.insert(sign, st.width - s.size(), '0');
  }
  st.Pad(s);
}

namespace detail {

void StringerVerb(State& st, char verb, std::string_view text, const char* type_name) {
  // Other verbs are caught here rather than in FormatString so that the marker carries the
  // caller's type name instead of "string".
  if (verb == 'v' || verb == 's' || verb == 'q' || verb == 'x' || verb == 'X') {
    FormatString(st, verb, text);
    return;
  }
  BadVerb(st, verb, type_name, text);
}

}  // namespace detail

namespace {

bool IsFlag(char c) { return c == '+' || c == '-' || c == '#' || c == ' ' || c == '0'; }

// The largest width or precision: larger ones are refused rather than padded to, so a
// format text cannot make one verb cost gigabytes.
constexpr int kMaxNumber = 1000000;

}  // namespace

std::string VFormat(std::string_view f, std::span<const Arg> args, bool detailed_errors) {
  std::string out;
  out.reserve(f.size() + 16 * args.size());
  std::size_t argi = 0;
  const std::size_t n = f.size();
  for (std::size_t i = 0; i < n;) {
    const std::size_t pct = f.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(f.substr(i));
      break;
    }
    out.append(f.substr(i, pct - i));
    i = pct + 1;
    // A new State for every verb keeps flags, width and precision from leaking into the next one.
    State st(out);
    // The renderers in this namespace do not read this setting; it is carried along for Format
    // members of the values.
    st.detailed_errors = detailed_errors;
    // Flags are read before the width, so a leading '0' is always a flag: "%02x" means zero fill
    // and width 2.
    for (; i < n && IsFlag(f[i]); ++i) {
      switch (f[i]) {
        case '+': st.plus = true; break;
        case '-': st.minus = true; break;
        case '#': st.sharp = true; break;
        case ' ': st.space = true; break;
        case '0': st.zero = true; break;
        default: break;
      }
    }
    // A width or precision: digits, or '*' taking the next argument. Above kMaxNumber (or a
    // '*' argument that is no number in range) it prints "%!(BADWIDTH)" / "%!(BADPREC)" and
    // counts as not given; the verb's own argument is still the next one.
    auto read_number = [&](int& target, bool precision) {
      const char* bad = precision ? "%!(BADPREC)" : "%!(BADWIDTH)";
      if (i < n && f[i] == '*') {
        ++i;
        if (argi >= args.size()) {
          out += bad;
          return;
        }
        std::string tmp;
        State s2(tmp);
        // The argument is rendered as decimal text and parsed back, which lets any integer type
        // serve. A text argument renders as a "%!d(...)" marker, which fails to parse and is
        // reported as bad.
        args[argi++].Render(s2, 'd');
        long long v = 0;
        const auto [end, ec] = std::from_chars(tmp.data(), tmp.data() + tmp.size(), v);
        if (ec != std::errc() || end != tmp.data() + tmp.size() || v > kMaxNumber || v < -kMaxNumber ||
            (precision && v < 0)) {
          target = -1;
          out += bad;
          return;
        }
        target = static_cast<int>(v);
        // As in C, a negative '*' width means left alignment with its absolute value. A negative
        // precision was refused above.
        if (target < 0) {
          st.minus = true;
          target = -target;
        }
        return;
      }
      if (i < n && f[i] >= '0' && f[i] <= '9') {
        int v = 0;
        bool too_large = false;
        for (; i < n && f[i] >= '0' && f[i] <= '9'; ++i) {
          // Accumulation stops once the limit is passed, so v cannot overflow however long the
          // number is, while the loop still consumes all its digits and the verb behind them is
          // found.
          if (!too_large) v = v * 10 + (f[i] - '0');
          if (v > kMaxNumber) too_large = true;
        }
        if (too_large) {
          target = -1;
          out += bad;
          return;
        }
        target = v;
      }
    };
    read_number(st.width, false);
    if (i < n && f[i] == '.') {
      ++i;
      // A point with no digits after it means precision 0, so this is set before reading; a
      // refused number puts it back to -1.
      st.precision = 0;
      read_number(st.precision, true);
    }
    // The text ended inside a verb, as in "100%". Leaving the loop still leads to the check for
    // left-over values.
    if (i >= n) {
      out += "%!(NOVERB)";
      break;
    }
    const char verb = f[i++];
    // A percent sign takes no value, so the argument index must stay where it is.
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    if (argi >= args.size()) {
      out += "%!";
      out.push_back(verb);
      out += "(MISSING)";
      continue;
    }
    args[argi++].Render(st, verb);
  }
  if (argi < args.size()) {
    out += "%!(EXTRA ";
    for (std::size_t k = argi; k < args.size(); ++k) {
      if (k > argi) out += ", ";
      State st(out);
      st.detailed_errors = detailed_errors;
      args[k].Render(st, 'v');
    }
    out += ")";
  }
  return out;
}

std::string VPrint(std::span<const Arg> args, bool detailed_errors) {
  std::string out;
  for (std::size_t k = 0; k < args.size(); ++k) {
    // A blank needs two neighbours that are both not texts: "a", 1, 2, "b" joins as "a1 2b".
    if (k > 0 && !args[k].is_text() && !args[k - 1].is_text()) out.push_back(' ');
    State st(out);
    st.detailed_errors = detailed_errors;
    args[k].Render(st, 'v');
  }
  return out;
}

std::string VPrintln(std::span<const Arg> args, bool detailed_errors) {
  std::string out;
  for (std::size_t k = 0; k < args.size(); ++k) {
    // The blank goes in front of every value but the first, texts included, and nothing follows
    // the last one.
    if (k > 0) out.push_back(' ');
    State st(out);
    st.detailed_errors = detailed_errors;
    args[k].Render(st, 'v');
  }
  return out;
}

}  // namespace orvane::common::lib::format
