// `SW`: an ISO 7816 status word, SW1 in the high byte, and the ISO 7816-4 words by name.
//
// The applet client names a failed word from them (applet/applet0400 `SWError`); the emulated
// applet ends a command by raising one, and the emulated card turns a raised word into the
// two-byte answer (`Bytes`). The fiscal applet's own words are in applet/applet0400/sw.
//
// A plain value: it converts to and from its 16-bit number and prints like one
// ("%04X" -> "6A82", "%v" -> decimal). Thread safety: immutable; the words are constants.
#pragma once

#include <array>
#include <cstdint>

#include "orvane/common/lib/format/format.h"

namespace orvane::common::lib::smartcard::iso7816 {

class SW {
 public:
  constexpr SW() = default;
  constexpr SW(std::uint16_t value) : value_(value) {}  // NOLINT: a status word is its number
  constexpr operator std::uint16_t() const { return value_; }  // NOLINT

  // The two answer bytes: the high byte, then the low byte.
  constexpr std::array<std::uint8_t, 2> Bytes() const {
    return {static_cast<std::uint8_t>(value_ >> 8), static_cast<std::uint8_t>(value_)};
  }

  // Prints as an unsigned 16-bit number under every verb.
  void Format(::orvane::common::lib::format::State& st, char verb) const;

 private:
  std::uint16_t value_ = 0;
};

// The ISO 7816-4 words, by word.
inline constexpr SW SW_BYTES_REMAINING_00 = 0x6100;
inline constexpr SW SW_WARNING_STATE_UNCHANGED = 0x6200;
inline constexpr SW SW_WRONG_LENGTH = 0x6700;
inline constexpr SW SW_LOGICAL_CHANNEL_NOT_SUPPORTED = 0x6881;
inline constexpr SW SW_SECURE_MESSAGING_NOT_SUPPORTED = 0x6882;
inline constexpr SW SW_LAST_COMMAND_EXPECTED = 0x6883;
inline constexpr SW SW_COMMAND_CHAINING_NOT_SUPPORTED = 0x6884;
inline constexpr SW SW_SECURITY_STATUS_NOT_SATISFIED = 0x6982;
inline constexpr SW SW_FILE_INVALID = 0x6983;
inline constexpr SW SW_DATA_INVALID = 0x6984;
inline constexpr SW SW_CONDITIONS_NOT_SATISFIED = 0x6985;
inline constexpr SW SW_COMMAND_NOT_ALLOWED = 0x6986;
inline constexpr SW SW_APPLET_SELECT_FAILED = 0x6999;
inline constexpr SW SW_WRONG_DATA = 0x6A80;
inline constexpr SW SW_FUNC_NOT_SUPPORTED = 0x6A81;
inline constexpr SW SW_FILE_NOT_FOUND = 0x6A82;
inline constexpr SW SW_RECORD_NOT_FOUND = 0x6A83;
inline constexpr SW SW_FILE_FULL = 0x6A84;
inline constexpr SW SW_INCORRECT_P1P2 = 0x6A86;
inline constexpr SW SW_WRONG_P1P2 = 0x6B00;
inline constexpr SW SW_CORRECT_LENGTH_00 = 0x6C00;
inline constexpr SW SW_INS_NOT_SUPPORTED = 0x6D00;
inline constexpr SW SW_CLA_NOT_SUPPORTED = 0x6E00;
inline constexpr SW SW_UNKNOWN = 0x6F00;
inline constexpr SW SW_NO_ERROR = 0x9000;

}  // namespace orvane::common::lib::smartcard::iso7816
