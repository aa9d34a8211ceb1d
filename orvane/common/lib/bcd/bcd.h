// Packed decimal numbers: the 8-byte amounts, counters and sequence numbers of the fiscal drive,
// the receipt and report bodies and the operator messages.
//
// Byte layout of a `BCD8` (16 decimal digits, 0 .. 9,999,999,999,999,999):
//
//   byte i   holds the base-100 digit of weight 100^i (byte 0 is the least significant)
//   nibbles  the UNITS digit of that base-100 digit in the HIGH nibble, the tens digit in the
//            low nibble: 1234 = 43 21 00 00 00 00 00 00, 5 = 50 00 .., 10 = 01 00 ..
//
// Read nibble by nibble, high nibble first, the decimal digits appear from the least significant
// upwards. On the wire a number is either all 8 bytes or the shortest prefix (`Bytes`).
// Note that the packed time (packed_time.h) uses the ordinary order, tens in the high nibble.
//
// `Array16` is the digit-per-byte working form for arithmetic: digit k has weight 10^k; digit 2i
// is the high nibble of byte i, digit 2i+1 its low nibble.
//
// Thread safety: values only; every operation is a pure function of its arguments.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "orvane/common/lib/errors/errors.h"

namespace orvane::common::lib::bcd {

// Reason of the arithmetic errors of Add and Sub.
inline const errors::ErrorFactory ErrOverflowOrUnderflow = errors::ErrorMessage("overflow or underflow");

struct Array16;

// An 8-byte packed decimal number (layout above). A plain value: copied, never shared.
// Printed with %v or %s it shows its decimal text (`String`); to show the bytes in a message
// ("bad price value %x") pass them as a span.
struct BCD8 : std::array<std::uint8_t, 8> {
  // The value as an unsigned integer; nibbles are not tested (a nibble above 9 counts as is).
  std::uint64_t ToLong() const;
  // Decimal digits without leading zeros; "0" for zero.
  std::string String() const;
  // Bytes 0 .. m, m the highest non-zero byte (at least one byte: zero gives 00). The view
  // points into this value, so it is not offered on temporaries.
  std::span<const std::uint8_t> Bytes() const&;
  std::span<const std::uint8_t> Bytes() const&& = delete;
  bool IsZero() const;
  void CopyTo(BCD8& dst) const { dst = *this; }
  // 1, 0 or -1: compares nibble by nibble from the most significant digit, without a digit test.
  int Compare(const BCD8& other) const;
  // this + other; fails on a bad digit and, with the reason "overflow or underflow", on a
  // carry out of the 16th digit.
  errors::Result<BCD8> Add(const BCD8& other) const;
  // this - other; fails on a bad digit and, with the reason "overflow or underflow", when
  // other is larger.
  errors::Result<BCD8> Sub(const BCD8& other) const;
  // The digit-per-byte form; fails when a nibble is above 9.
  errors::Result<Array16> ToArray16() const;
};

// 16 decimal digits, one per byte, index k of weight 10^k.
struct Array16 : std::array<std::uint8_t, 16> {
  // Packs the digits; fails when a digit is above 9.
  errors::Result<BCD8> ToBCD8() const;
  // Digit-wise sum and whether a carry remains after digit 15.
  std::pair<Array16, bool> Add(const Array16& other) const;
  // Digit-wise this - other and whether a borrow remains (the digits are then the difference
  // plus 10^16).
  std::pair<Array16, bool> Sub(const Array16& other) const;
  // 1, 0 or -1, from digit 15 down.
  int Compare(const Array16& other) const;
};

// Fails when a nibble of `b` is above 9 ("not a bcd digit at %v: %02x", index and byte).
errors::Result<void> CheckBCD(std::span<const std::uint8_t> b);
// At most 8 bytes, least significant first; the rest is zero. Empty input gives zero.
errors::Result<BCD8> NewBCD8(std::span<const std::uint8_t> b);
// Values of 10^16 or more keep their low 16 digits.
BCD8 NewBCD8fromLong(std::uint64_t v);
// `ToLong` of a BCD8 made of the first (up to) 8 bytes of `b`, without a digit test.
std::uint64_t BuftoBCD8toLong(std::span<const std::uint8_t> b);

}  // namespace orvane::common::lib::bcd
