// `SW`: an ISO 7816 status word, SW1 in the high byte. The emulated applet ends a command by
// raising one; the emulated card turns a raised word into the two-byte answer (`Bytes`).
//
// A plain value: it converts to and from its 16-bit number and prints like one
// ("%04X" -> "6A82", "%v" -> decimal). Thread safety: immutable.
#pragma once

#include <array>
#include <cstdint>

#include "orvane/common/lib/format/format.h"

namespace orvane::fiscal_drive_emulator::javacard::framework::iso7816 {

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

}  // namespace orvane::fiscal_drive_emulator::javacard::framework::iso7816
