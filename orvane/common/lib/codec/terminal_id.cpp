/*
 * Builds terminal ids from bytes or text and writes them back as text and JSON. Both ways in end
 * in NewTerminalID, the one place that turns set_ on, so a present id has passed its checks. The
 * JSON forms go through String, which gives an empty text for an absent id.
 */
#include "orvane/common/lib/codec/terminal_id.h"

#include <nlohmann/json.hpp>

#include "orvane/common/lib/bcd/bcd.h"
#include "orvane/common/lib/codec/hex.h"

namespace orvane::common::lib::codec {

std::string TerminalID::String() const {
  if (!set_) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s(2 + 2 * (kSize - 2), '\0');
  s[0] = static_cast<char>(b_[0]);
  s[1] = static_cast<char>(b_[1]);
  for (std::size_t i = 2; i < kSize; ++i) {
    // Byte i lands at 2i-2 and 2i-1, as the two letters take one character each: byte 2 fills
    // positions 2 and 3, byte 7 fills 12 and 13.
    s[2 * i - 2] = kHex[b_[i] >> 4];
    s[2 * i - 1] = kHex[b_[i] & 0x0F];
  }
  return s;
}

std::string TerminalID::MarshalJSON() const { return nlohmann::json(String()).dump(); }

errors::Result<TerminalID> NewTerminalID(std::span<const std::uint8_t> data) {
  if (data.size() != TerminalID::kSize) {
    return errors::Errorf("bad terminal id value size %v, it should be %v", data.size(), TerminalID::kSize);
  }
  for (std::size_t i = 0; i < 2; ++i) {
    if (data[i] < 'A' || data[i] > 'Z') return errors::Errorf("bad terminal id value %x", data);
  }
  // The span starts after the letters, so a position in the digit error counts from byte 2: "at 5"
  // means byte 7.
  TRY(bcd::CheckBCD(data.subspan(2)), "bad terminal id value %x", data);
  TerminalID id;
  std::copy(data.begin(), data.end(), id.b_.begin());
  id.set_ = true;
  return id;
}

errors::Result<TerminalID> NewTerminalIDFromString(std::string_view text) {
  constexpr std::size_t kTextSize = 2 + 2 * (TerminalID::kSize - 2);
  if (text.size() != kTextSize) {
    return errors::Errorf("bad terminal id string value %v, it should be %v", text.size(), kTextSize);
  }
  const auto digits = TRY(DecodeHex(text.substr(2)), "bad terminal id string value %v", text);
  std::array<std::uint8_t, TerminalID::kSize> b{};
  b[0] = static_cast<std::uint8_t>(text[0]);
  b[1] = static_cast<std::uint8_t>(text[1]);
  std::copy(digits.begin(), digits.end(), b.begin() + 2);
  return NewTerminalID(b);
}

void to_json(nlohmann::json& j, const TerminalID& id) { j = id.String(); }

void to_json(nlohmann::json& j, const std::optional<TerminalID>& id) { j = id ? id->String() : std::string(); }

}  // namespace orvane::common::lib::codec
