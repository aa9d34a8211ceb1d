/*
 * Reads and writes durations as text and binds them to command line options. ParseDuration strips
 * a sign, then adds up number and unit pairs in floating point until the text is used up, and
 * turns the sum into whole nanoseconds at the end. FormatDuration goes the other way with integers
 * only, and AddDuration uses ParseDuration for both the default and the given text.
 */
#include "quorvel/cmd/devtool/duration.h"

#include <cstdint>
#include <limits>

namespace quorvel::cmd::devtool {
namespace {

struct Unit {
  std::string_view name;
  std::int64_t ns;
};

// The two "µs" spellings are different characters that look alike, the micro sign and the Greek
// letter mu. Units are compared whole, so "m" cannot match "ms" and the order is free.
constexpr Unit kUnits[] = {{"ns", 1},           {"us", 1000},          {"µs", 1000},        {"μs", 1000},
                           {"ms", 1000000},     {"s", 1000000000},     {"m", 60000000000},  {"h", 3600000000000}};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// "12.345" of v units of 10^-digits, trailing fraction zeros dropped.
std::string Fixed(std::uint64_t v, int digits) {
  std::uint64_t scale = 1;
  for (int i = 0; i < digits; i++) scale *= 10;
  std::string s = std::to_string(v / scale);
  std::string frac = std::to_string(v % scale);
  // The remainder loses its leading zeros as a number and needs them back: 1050 with 3 digits
  // splits into "1" and "50", becomes "050", and ends as "1.05".
  frac.insert(0, static_cast<std::size_t>(digits) - frac.size(), '0');
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  if (!frac.empty()) s += "." + frac;
  return s;
}

}  // namespace

errors::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  const auto invalid = [&] { return errors::Errorf("time: invalid duration %q", text); };
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero alone, signed or not, is the one number accepted without a unit.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();
  long double total = 0;
  while (!s.empty()) {
    std::size_t i = 0;
    long double value = 0;
    bool digits = false;
    for (; i < s.size() && IsDigit(s[i]); i++, digits = true) value = value * 10 + (s[i] - '0');
    if (i < s.size() && s[i] == '.') {
      long double scale = 0.1L;
      for (i++; i < s.size() && IsDigit(s[i]); i++, digits = true, scale /= 10) value += (s[i] - '0') * scale;
    }
    // Catches a unit without a number, as in "ms", and a lone dot.
    if (!digits) return invalid();
    // A unit runs up to the next digit or dot, so "1h30m" is taken as "1" "h", then "30" "m" in
    // the next round.
    std::size_t u = i;
    while (u < s.size() && !IsDigit(s[u]) && s[u] != '.') u++;
    const std::string_view unit = s.substr(i, u - i);
    if (unit.empty()) return errors::Errorf("time: missing unit in duration %q", text);
    const Unit* found = nullptr;
    for (const Unit& k : kUnits) {
      if (k.name == unit) found = &k;
    }
    if (found == nullptr) return errors::Errorf("time: unknown unit %q in duration %q", unit, text);
    total += value * static_cast<long double>(found->ns);
    // Tested while the sum is still floating, because casting a value beyond the int64 range is
    // undefined; "9999999999h" stops here.
    if (total > static_cast<long double>(std::numeric_limits<std::int64_t>::max())) return invalid();
    s.remove_prefix(u);
  }
  // The cast drops what is left below one nanosecond: "1.5ns" becomes 1.
  const auto ns = static_cast<std::int64_t>(total);
  return std::chrono::nanoseconds(negative ? -ns : ns);
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  std::int64_t n = d.count();
  if (n == 0) return "0s";
  std::string sign;
  std::uint64_t u = static_cast<std::uint64_t>(n);
  if (n < 0) {
    sign = "-";
    // Negating as unsigned also works for the lowest int64 value, whose positive counterpart does
    // not fit in int64.
    u = 0 - u;
  }
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) return sign + Fixed(u, 3) + "µs";
  if (u < 1000000000) return sign + Fixed(u, 6) + "ms";
  std::string out = sign;
  const std::uint64_t hours = u / 3600000000000ULL;
  u %= 3600000000000ULL;
  const std::uint64_t minutes = u / 60000000000ULL;
  u %= 60000000000ULL;
  if (hours > 0) out += std::to_string(hours) + "h";
  // Once hours are written, minutes follow even when zero: one hour reads "1h0m0s", three minutes
  // "3m0s".
  if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
  return out + Fixed(u, 9) + "s";
}

CLI::Option* AddDuration(CLI::App* app, const std::string& name, std::chrono::nanoseconds* d, const std::string& help,
                         std::string_view def) {
  *d = ParseDuration(def).value_or(std::chrono::nanoseconds(0));
  return app
      ->add_option_function<std::string>(
          name,
          [d, name](const std::string& text) {
            // Parsed into v first, so refused text leaves the default in *d. The lambda keeps its
            // own copy of name but only the pointer d.
            auto v = ParseDuration(text);
            if (!v) throw CLI::ValidationError(name, v.error().Text());
            *d = *v;
          },
          help)
      ->default_str(std::string(def));
}

}  // namespace quorvel::cmd::devtool
