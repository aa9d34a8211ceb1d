/*
 * Reads INI documents into nested maps and answers lookups with the caller's default when nothing
 * usable is found. Parse checks and normalises the text line by line, then the inih reader calls
 * IniHandler for each key to fill the Config. The free functions work on one process-wide Config,
 * which Load and SetLoadedConfig replace without a lock, so replacement must not overlap with
 * reads.
 */
#include "quorvel/config/config.h"

#include <ini.h>

#include "orvane/common/lib/osfile/osfile.h"

namespace quorvel::config {

namespace errors = orvane::common::lib::errors;
namespace osfile = ::orvane::common::lib::osfile;

namespace {

// inih cuts longer lines into pieces and reads each as a line of its own, which would silently
// truncate a value and may invent a key; such a document is refused instead.
constexpr std::size_t kMaxLine = 199;

// The static is built empty on the first call, so accessors work before a Load and give defaults.
Config& Loaded() {
  static Config c;
  return c;
}

}  // namespace

int IniHandler(void* user, const char* section, const char* name, const char* value) {
  auto* c = static_cast<Config*>(user);
  auto& keys = c->sections_[section];
  // Overwrites an earlier value, which is how the last of two equal keys wins.
  keys.insert_or_assign(std::string(name), std::string(value));
  // inih takes a non-zero result as success; 0 would mark the line as an error.
  return 1;
}

errors::Result<Config> Config::Parse(std::string_view text, std::string_view name) {
  // The reader takes a C string, so a NUL would end the document there and silently drop the rest.
  if (text.find('\0') != std::string_view::npos) {
    return errors::Errorf("%v: NUL byte in configuration", name);
  }
  // Each line goes to the reader without its leading blanks: the reader would join a line
  // that starts with a blank to the key above it (replacing that key's value), while a line
  // here means what it shows wherever it starts.
  std::string lines;
  lines.reserve(text.size());
  std::size_t line = 1;
  for (std::size_t pos = 0; pos < text.size(); ++line) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::size_t len = end - pos;
    // The carriage return of a CRLF ending is neither counted nor copied, so both line endings
    // have the same limit.
    if (len > 0 && text[end - 1] == '\r') --len;
    // Leading blanks count, as they are removed only below: 199 characters pass, 200 are refused.
    if (len > kMaxLine) {
      return errors::Errorf("%v: line %v is longer than %v characters", name, line, kMaxLine);
    }
    std::string_view content = text.substr(pos, len);
    // A line of blanks alone becomes empty but is still written out. One output line for each
    // input line keeps the reader's line numbers true to the original text.
    const std::size_t first = content.find_first_not_of(" \t\v\f\r");
    content.remove_prefix(first == std::string_view::npos ? content.size() : first);
    lines.append(content);
    lines.push_back('\n');
    pos = end + 1;
  }
  Config c;
  const int rc = ini_parse_string(lines.c_str(), IniHandler, &c);
  // A positive result is the number of the first bad line; a negative one is a failure without a
  // line.
  if (rc > 0) return errors::Errorf("%v: syntax error on line %v", name, rc);
  if (rc < 0) return errors::Errorf("%v: cannot parse configuration", name);
  return c;
}

errors::Result<Config> Config::LoadFile(const std::string& path) {
  const std::string text = TRY(osfile::ReadFile(path));
  return Parse(text, path);
}

// A key with an empty value gives a present empty string, unlike a missing key. The result is a
// copy, so it outlives a later Load.
std::optional<std::string> Config::Lookup(std::string_view section, std::string_view key) const {
  auto s = sections_.find(section);
  if (s == sections_.end()) return std::nullopt;
  auto k = s->second.find(key);
  if (k == s->second.end()) return std::nullopt;
  return k->second;
}

std::string Config::GetString(std::string_view section, std::string_view key, std::string_view def) const {
  auto v = Lookup(section, key);
  if (!v || v->empty()) return std::string(def);
  return *v;
}

std::vector<std::string> Config::GetStrings(std::string_view section, std::string_view key, int first,
                                            int last) const {
  std::vector<std::string> out;
  // The range is half open: first 0 and last 8 try "key.0" to "key.7". Gaps are skipped, so a
  // position in the result isn't the number in the key.
  for (int n = first; n < last; ++n) {
    std::string v = GetString(section, std::string(key) + "." + std::to_string(n), "");
    if (!v.empty()) out.push_back(std::move(v));
  }
  return out;
}

std::uint32_t Config::GetUInt(std::string_view section, std::string_view key, std::uint32_t def) const {
  auto v = Lookup(section, key);
  if (!v || v->empty()) return def;
  // An explicit 0 is returned as 0; only refused text gives the default.
  return ParseUInt(*v).value_or(def);
}

std::optional<std::uint32_t> ParseUInt(std::string_view s) {
  if (s.empty()) return std::nullopt;
  unsigned base = 10;
  bool prefixed = false;
  std::size_t i = 0;
  if (s[0] == '0' && s.size() > 1) {
    // Setting this bit turns an ASCII capital into its small letter, so 0X reads as 0x.
    const char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x' || p == 'o' || p == 'b') {
      base = p == 'x' ? 16 : p == 'o' ? 8 : 2;
      i = 2;
      if (i == s.size()) return std::nullopt;
    } else {
      // A leading 0 means octal: "010" gives 8, and "08" is refused because 8 isn't an octal
      // digit.
      base = 8;
      i = 1;
    }
    prefixed = true;
  }
  std::uint64_t v = 0;
  bool last_digit = prefixed;  // a prefix (or the leading 0) counts as a digit before '_'
  bool any = i > 0 && base == 8 && i == 1;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '_') {
      // Refuses an underscore at the start or after another one, as in "_1" and "1__0".
      if (!last_digit) return std::nullopt;
      last_digit = false;
      continue;
    }
    unsigned d;
    if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'z') d = static_cast<unsigned>(c - 'a') + 10;
    else if (c >= 'A' && c <= 'Z') d = static_cast<unsigned>(c - 'A') + 10;
    else return std::nullopt;
    if (d >= base) return std::nullopt;
    v = v * base + d;
    // Checking after each digit keeps v within 32 bits before the next multiplication, so the
    // 64-bit sum can't wrap.
    if (v > 0xFFFFFFFFu) return std::nullopt;
    last_digit = true;
    any = true;
  }
  // Refuses a trailing underscore, as in "1_".
  if (!any || !last_digit) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

const Config& LoadedConfig() { return Loaded(); }

errors::Result<void> Load(const std::string& path) {
  // TRY returns on failure before the assignment, so the old document stays in place.
  Loaded() = TRY(Config::LoadFile(path));
  return {};
}

void SetLoadedConfig(Config c) { Loaded() = std::move(c); }

std::string GetString(std::string_view section, std::string_view key, std::string_view def) {
  return Loaded().GetString(section, key, def);
}

std::vector<std::string> GetStrings(std::string_view section, std::string_view key, int first, int last) {
  return Loaded().GetStrings(section, key, first, last);
}

std::uint32_t GetUInt(std::string_view section, std::string_view key, std::uint32_t def) {
  return Loaded().GetUInt(section, key, def);
}

}  // namespace quorvel::config
