// Hex text to bytes, for identifiers and tools that take hex from people or files, and the
// hex-digit reader of the parsers that take either case (numbers, percent escapes, dump lines).
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "orvane/common/lib/errors/errors.h"

namespace orvane::common::lib::codec {

// The value of one hex digit (0-9, a-f, A-F), or -1 for any other byte.
constexpr int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes pairs of hex digits (either case) into bytes. Fails, naming the first offending
// character, with "invalid byte: U+0047 'G'" (a byte that is not a hex digit, a line end
// included), or with "odd length hex string" when one digit is left over.
errors::Result<std::vector<std::uint8_t>> DecodeHex(std::string_view text);

}  // namespace orvane::common::lib::codec
