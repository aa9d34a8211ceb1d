// The INI configuration of the commands and its accessors.
//
// A `Config` is a parsed INI document: sections in square brackets and key=value lines, with
// the syntax of the inih reader (';' and '#' start comment lines, "; " an inline comment,
// blanks around names and values are dropped). Every line stands for itself: blanks before a
// section, key or comment are ignored, and no line continues the one above it (a line that is
// not a section, key=value pair, comment or blank is refused, wherever it starts). Section
// and key names are case-sensitive; a key
// given twice keeps its last value. Keys before the first section belong to the section "".
//
// The accessors never fail: a missing section, a missing key and an empty value all give the
// caller's default.
//
// `LoadedConfig` is the process-wide document. A command that takes a configuration file loads
// it with `Load` once, before any accessor runs and before it starts other threads; afterwards
// it is only read, so the free accessors may be called from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvane/common/lib/errors/errors.h"

namespace quorvel::config {

class Config {
 public:
  Config() = default;

  // Parses a document held in memory; `name` only labels errors.
  static orvane::common::lib::errors::Result<Config> Parse(std::string_view text, std::string_view name = "config");
  // Reads and parses the file. Fails when it cannot be read (osfile::ReadFile: "open <path>:
  // <system text>", "read <path>: ...") or has a line that is neither a section, a key=value
  // pair, a comment nor blank.
  static orvane::common::lib::errors::Result<Config> LoadFile(const std::string& path);

  // The value of the key, absent when the section or the key is missing.
  std::optional<std::string> Lookup(std::string_view section, std::string_view key) const;

  // The value, or `def` when missing or empty.
  std::string GetString(std::string_view section, std::string_view key, std::string_view def) const;
  // The non-empty values of "<key>.<n>" for n = first .. last-1, in that order.
  std::vector<std::string> GetStrings(std::string_view section, std::string_view key, int first, int last) const;
  // The value as an unsigned 32-bit number, or `def` when missing, empty, not a number, or
  // above 32 bits. See `ParseUInt` for the accepted forms.
  std::uint32_t GetUInt(std::string_view section, std::string_view key, std::uint32_t def) const;

 private:
  friend int IniHandler(void* user, const char* section, const char* name, const char* value);
  std::map<std::string, std::map<std::string, std::string, std::less<>>, std::less<>> sections_;
};

// Reads an unsigned number in decimal, hexadecimal after "0x", octal after "0o" or a leading
// "0", or binary after "0b" (prefix letters in either case), with single underscores allowed
// between digits and right after a prefix. No sign, no blanks. Absent when the text is no such
// number or the value needs more than 32 bits.
std::optional<std::uint32_t> ParseUInt(std::string_view text);

// The process-wide document; empty until `Load` succeeds.
const Config& LoadedConfig();
// Loads the file into `LoadedConfig` (see `Config::LoadFile`); on failure it stays unchanged.
orvane::common::lib::errors::Result<void> Load(const std::string& path);
// Replaces `LoadedConfig` (tests and tools that build the document themselves).
void SetLoadedConfig(Config c);

// The accessors over `LoadedConfig`.
std::string GetString(std::string_view section, std::string_view key, std::string_view def);
std::vector<std::string> GetStrings(std::string_view section, std::string_view key, int first, int last);
std::uint32_t GetUInt(std::string_view section, std::string_view key, std::uint32_t def);

}  // namespace quorvel::config
