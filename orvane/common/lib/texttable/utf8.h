// UTF-8 sequence checks shared by the table renderer and the text cuts of the receipt records.
//
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <string_view>

namespace orvane::common::lib::texttable {

// The length (1 to 4) of the well-formed UTF-8 sequence that starts at s[i], or 0 when the
// bytes there are not one (a stray continuation byte, an overlong form, a surrogate, a code
// point above U+10FFFF, or a sequence cut short). i must be below s.size().
std::size_t Utf8SeqLen(std::string_view s, std::size_t i);

}  // namespace orvane::common::lib::texttable
