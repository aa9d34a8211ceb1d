// Hex text to bytes, for identifiers and tools that take hex from people or files.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "orvane/common/lib/errors/errors.h"

namespace orvane::common::lib::codec {

// Decodes pairs of hex digits (either case) into bytes. Fails, naming the first offending
// character, with "invalid byte: U+0047 'G'" (a byte that is not a hex digit, a line end
// included), or with "odd length hex string" when one digit is left over.
errors::Result<std::vector<std::uint8_t>> DecodeHex(std::string_view text);

}  // namespace orvane::common::lib::codec
