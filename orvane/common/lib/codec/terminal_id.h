// `TerminalID`: the terminal registered on a fiscal drive, carried by every answer record,
// receipt reference, signed record, acknowledgement, fiscal sign and operator message.
//
// Byte form, exactly 8 bytes:
//
//   0..1  two capital ASCII letters "A".."Z"
//   2..7  six packed-decimal bytes, two digits each, high nibble first (tens high)
//
// Text form, 14 characters: the two letters, then bytes 2..7 as twelve lower-case hex digits
// (the twelve decimal digits of a valid id): 41 42 12 34 56 78 90 12 reads AB123456789012.
// JSON form: the text as a JSON string; an absent id (a default-constructed value, or an empty
// std::optional) is the empty string "".
//
// Values are immutable once built, hold their bytes inline (never the caller's buffer) and may
// be shared freely between threads.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "orvane/common/lib/errors/errors.h"

namespace orvane::common::lib::codec {

class TerminalID {
 public:
  static constexpr std::size_t kSize = 8;

  // No terminal id (absent): empty bytes and text, JSON "".
  TerminalID() = default;

  bool IsEmpty() const { return !set_; }
  // The 8 bytes (none when absent). A view of this value, so not offered on temporaries.
  std::span<const std::uint8_t> Bytes() const& { return {b_.data(), set_ ? kSize : 0}; }
  std::span<const std::uint8_t> Bytes() const&& = delete;
  // The 14-character text ("" when absent).
  std::string String() const;
  // True when both hold the same bytes; false when `other` is absent.
  bool Equals(const TerminalID& other) const { return other.set_ && *this == other; }
  bool Equals(const TerminalID* other) const { return other != nullptr && Equals(*other); }
  // The JSON form: "\"AB123456789012\"", or "\"\"" when absent.
  std::string MarshalJSON() const;

  friend bool operator==(const TerminalID&, const TerminalID&) = default;

 private:
  friend errors::Result<TerminalID> NewTerminalID(std::span<const std::uint8_t> data);
  std::array<std::uint8_t, kSize> b_{};
  bool set_ = false;
};

// Checks, in this order, the length ("bad terminal id value size %v, it should be %v"), the
// letters ("bad terminal id value %x") and the packed digits (the digit error with the context
// "bad terminal id value %x"), then copies the bytes.
errors::Result<TerminalID> NewTerminalID(std::span<const std::uint8_t> data);
// Parses the 14-character text: a wrong length gives "bad terminal id string value %v, it
// should be %v" (the length, 14); the last twelve characters are hex-decoded (a failure is
// wrapped with "bad terminal id string value %v", the text); the two first characters are kept
// as they are; then NewTerminalID's checks apply (so lower-case letters and hex digits a..f in
// the number fail there).
errors::Result<TerminalID> NewTerminalIDFromString(std::string_view text);

void to_json(nlohmann::json& j, const TerminalID& id);
void to_json(nlohmann::json& j, const std::optional<TerminalID>& id);

}  // namespace orvane::common::lib::codec
