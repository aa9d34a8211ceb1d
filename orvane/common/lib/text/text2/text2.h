// `TextCodecV2`: the receipt code page, 256 single-byte characters of the system's own
// (Cyrillic with the Uzbek letters, Latin with the Turkic letters, digits, punctuation, units,
// Roman numerals, currency and mathematical signs). Every byte value stands for exactly one
// character and no character occurs twice, so decoding and then encoding gives back the bytes.
//
// Thread safety: the codec has no state; share one instance freely (see `Codec()`).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvane/common/lib/text/text.h"

namespace orvane::common::lib::text::text2 {

// The code page: byte value b stands for the Unicode code point kCodePage[b].
extern const std::array<char16_t, 256> kCodePage;

class TextCodecV2 final : public text::TextCodec {
 public:
  // Each byte becomes its page character in UTF-8.
  std::string Decode(std::span<const std::uint8_t> b) const override;
  // Each character of the UTF-8 text that is on the page becomes its byte; others vanish, and
  // so does every byte that does not start a valid UTF-8 sequence (it reads as U+FFFD, which is
  // not on the page). There is no error.
  std::vector<std::uint8_t> Encode(std::string_view s) const override;
};

// One shared instance for the packages that keep a codec of their own.
const TextCodecV2& Codec();

}  // namespace orvane::common::lib::text::text2
