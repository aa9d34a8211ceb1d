/*
 * Decides whether one text or number keeps one rule, and turns broken rules into the text of the
 * answer. The `Walker` templates in the header split a field's key with `ParseRules`, then hand
 * the value and one `Rule` at a time to the `Holds...` method for its type. That method tries
 * `required`, then the bounds in `Compare`, and for texts the registered rules. The text checks
 * further down reach that last step through `New`, which registers them under the names used in
 * rule keys.
 */
#include "quorvel/valid/valid.h"

#include <charconv>
#include <cmath>

#include "orvane/common/lib/format/format.h"

namespace quorvel::valid {

namespace format = ::orvane::common::lib::format;
namespace codec = ::orvane::common::lib::codec;

std::string FieldError::Error() const {
  return format::Sprintf("Key: '%s' Error:Field validation for '%s' failed on the '%s' tag", Namespace, Field, Tag);
}

std::string ValidationErrors::Text() const {
  std::string out;
  for (const auto& e : Errors) {
    if (!out.empty()) out.push_back('\n');
    out += e.Error();
  }
  return out;
}

// The rules are views into `key`, so the text behind it must outlive them. Empty pieces are
// dropped: "a,,b" gives two rules and an empty key none.
std::vector<Rule> ParseRules(std::string_view key) {
  std::vector<Rule> out;
  for (std::size_t b = 0; b < key.size();) {
    std::size_t e = key.find(',', b);
    if (e == std::string_view::npos) e = key.size();
    std::string_view r = key.substr(b, e - b);
    b = e + 1;
    if (r.empty()) continue;
    const std::size_t eq = r.find('=');
    if (eq == std::string_view::npos) out.push_back({r, {}});
    else out.push_back({r.substr(0, eq), r.substr(eq + 1)});
  }
  return out;
}

namespace {

template <class T>
bool ParseParam(std::string_view p, T& out) {
  if constexpr (std::is_floating_point_v<T>) {
    // std::from_chars of double needs a newer library; the parameters are plain decimals.
    std::string s(p);
    char* end = nullptr;
    out = std::strtod(s.c_str(), &end);
    // An empty text leaves `end` on the terminator too, so it needs its own check; "1.5x" stops at
    // the x and is refused.
    return !s.empty() && *end == '\0';
  } else {
    // Refuses blanks, a plus sign, trailing text and values outside T; for an unsigned T also a
    // minus sign, so "gte=-2" on an unsigned field is a bad bound.
    auto [ptr, ec] = std::from_chars(p.data(), p.data() + p.size(), out);
    return ec == std::errc() && ptr == p.data() + p.size();
  }
}

// Characters (UTF-8 code points) of a text.
std::int64_t RuneCount(std::string_view s) {
  std::int64_t n = 0;
  // Continuation bytes have the form 10xxxxxx and are not counted: D0 96 D0 96 is four bytes but
  // two characters.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Compares `v` with the rule's bound; false for a rule that is no comparison or a bad bound.
template <class T>
bool Compare(T v, const Rule& r, bool& known) {
  // Stays true when the bound does not parse, so `HoldsText` then fails the rule instead of
  // looking for a registered one of that name.
  known = true;
  T bound{};
  if (r.name == "lte") return ParseParam(r.param, bound) && v <= bound;
  if (r.name == "gte" || r.name == "min") return ParseParam(r.param, bound) && v >= bound;
  known = false;
  return false;
}

// True for an empty text; callers check the length themselves.
bool AllDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Reads exactly n digits at s[pos]; advances pos.
bool Digits(std::string_view s, std::size_t& pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  pos += n;
  return true;
}

bool ValidDate(int y, int m, int d) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m < 1 || m > 12 || d < 1) return false;
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // February gets 28 days in 1900 but 29 in 2000 and 2024; the month check above keeps the index
  // in range.
  return d <= kDays[m - 1] + (m == 2 && leap ? 1 : 0);
}

// The optional fraction of a second and the end of the text.
bool FractionThenEnd(std::string_view s, std::size_t pos) {
  if (pos == s.size()) return true;
  if (s[pos] != '.' && s[pos] != ',') return false;
  ++pos;
  return pos < s.size() && AllDigits(s.substr(pos));
}

}  // namespace

bool Walker::HoldsText(const std::string& s, const Rule& r) const {
  if (r.name == "required") return !s.empty();
  bool known = false;
  const bool ok = Compare(RuneCount(s), r, known);
  if (known) return ok;
  if (auto it = v_.custom_.find(r.name); it != v_.custom_.end()) return it->second(s);
  return false;  // an unknown rule never passes
}

// Registered rules are not looked up for numbers, so naming one on a number field fails it.
bool Walker::HoldsUnsigned(std::uint64_t v, const Rule& r) const {
  if (r.name == "required") return v != 0;
  bool known = false;
  const bool ok = Compare(v, r, known);
  return known && ok;
}

bool Walker::HoldsSigned(std::int64_t v, const Rule& r) const {
  if (r.name == "required") return v != 0;
  bool known = false;
  const bool ok = Compare(v, r, known);
  return known && ok;
}

bool Walker::HoldsFloat(double v, const Rule& r) const {
  if (r.name == "required") return v != 0;
  bool known = false;
  const bool ok = Compare(v, r, known);
  return known && ok;
}

bool IsDateTime(std::string_view s) {
  std::size_t p = 0;
  int y, mo, d, h, mi, se;
  // The length test stands before s[p++], so a text that ends early is refused without reading
  // past it.
  if (!Digits(s, p, 4, y) || p >= s.size() || s[p++] != '-') return false;
  if (!Digits(s, p, 2, mo) || p >= s.size() || s[p++] != '-') return false;
  if (!Digits(s, p, 2, d) || !ValidDate(y, mo, d)) return false;
  const std::size_t blanks = p;
  while (p < s.size() && s[p] == ' ') ++p;
  if (p == blanks) return false;
  // The hour has one or two digits.
  if (!Digits(s, p, 1, h)) return false;
  if (p < s.size() && s[p] >= '0' && s[p] <= '9') h = h * 10 + (s[p++] - '0');
  if (h > 23 || p >= s.size() || s[p++] != ':') return false;
  if (!Digits(s, p, 2, mi) || mi > 59 || p >= s.size() || s[p++] != ':') return false;
  if (!Digits(s, p, 2, se) || se > 59) return false;
  return FractionThenEnd(s, p);
}

bool IsDateTimeNS(std::string_view s) {
  std::size_t p = 0;
  int y, mo, d, h, mi, se;
  if (!Digits(s, p, 4, y) || !Digits(s, p, 2, mo) || !Digits(s, p, 2, d) || !ValidDate(y, mo, d)) return false;
  if (!Digits(s, p, 2, h) || h > 23 || !Digits(s, p, 2, mi) || mi > 59 || !Digits(s, p, 2, se) || se > 59) {
    return false;
  }
  return FractionThenEnd(s, p);
}

// An empty text passes, so a field that must be filled needs `required` before this rule.
bool IsValidTIN(std::string_view s) { return s.empty() || (s.size() == 9 && AllDigits(s)); }

bool IsValidPINFL(std::string_view s) { return s.empty() || (s.size() == 14 && AllDigits(s)); }

bool IsValidPhoneNumber(std::string_view s) {
  return s.empty() || (s.size() == 12 && s.starts_with("998") && AllDigits(s));
}

bool IsTerminalID(std::string_view s) { return codec::NewTerminalIDFromString(s).has_value(); }

// Rules already on `v` stay, except those under the six names, which are replaced.
JSONValidator New(Validator v) {
  v.RegisterValidation("isDateTime", IsDateTime);
  v.RegisterValidation("isDateTimeNS", IsDateTimeNS);
  v.RegisterValidation("isValidTIN", IsValidTIN);
  v.RegisterValidation("isValidPINFL", IsValidPINFL);
  v.RegisterValidation("isTerminalID", IsTerminalID);
  v.RegisterValidation("isValidPhoneNumber", IsValidPhoneNumber);
  return JSONValidator{std::move(v)};
}

}  // namespace quorvel::valid
