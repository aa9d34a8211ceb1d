/*
 * Turns hex text into bytes pair by pair, stopping at the first character that is not a hex digit.
 */
#include "orvane/common/lib/codec/hex.h"

namespace orvane::common::lib::codec {
namespace {

errors::Error InvalidByte(char c) {
  return errors::Errorf("invalid byte: %#U", static_cast<std::uint32_t>(static_cast<unsigned char>(c)));
}

}  // namespace

errors::Result<std::vector<std::uint8_t>> DecodeHex(std::string_view text) {
  std::vector<std::uint8_t> out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = HexDigit(text[2 * i]);
    if (hi < 0) return InvalidByte(text[2 * i]);
    const int lo = HexDigit(text[2 * i + 1]);
    if (lo < 0) return InvalidByte(text[2 * i + 1]);
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  // The loop covers whole pairs only, so a leftover character is looked at here: "ab" plus a line
  // end reports the line end, "abc" the odd length.
  if (text.size() % 2 != 0) {
    if (HexDigit(text.back()) < 0) return InvalidByte(text.back());
    return errors::Errorf("odd length hex string");
  }
  return out;
}

}  // namespace orvane::common::lib::codec
