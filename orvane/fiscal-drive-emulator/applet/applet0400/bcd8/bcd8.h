// The emulated applet's 8-byte packed-decimal numbers (amounts, accumulators, receipt sequence
// numbers), worked on in place inside their records.
//
// Layout (the shared BCD8 layout): byte i holds base-100 digit i, byte 0 the least significant;
// inside a byte the units digit is in the high nibble and the tens digit in the low nibble.
// 1234 is 43 21 00 00 00 00 00 00; zero is eight zero bytes. Values are addressed through a
// view and a field descriptor (only the field offset is used: numbers are always 8 bytes).
//
// `Add` and `Inc` work through an 8-byte scratch window that the applet assigns once (shared
// with the date-time codec and the applet crypto, so nothing relies on its contents between
// calls); until then a window of the module's own is used.
//
// Thread safety: none; the scratch window is process-wide (one card task).
#pragma once

#include <cstdint>
#include <span>

#include "orvane/fiscal-drive-emulator/applet/applet0400/bufferable/bufferable.h"

namespace orvane::fiscal_drive_emulator::applet::applet0400::bcd8 {

using bufferable::Bufferable;
using bufferable::Field;

// Points the scratch window at 8 bytes of `array` from `offset` (the array must outlive its use);
// an empty array restores the module's own window.
void SetScratch(std::span<std::uint8_t> array, std::int16_t offset);

// dst = dst + src. False, with dst unchanged, when a digit of either operand is invalid or the
// sum needs a 17th digit. Raises "Index out of bounds" when a value or the window does not fit.
bool Add(const Bufferable& dst, Field dstField, const Bufferable& src, Field srcField);
// Adds 1 in place; false, value unchanged, on an invalid digit or at 9999999999999999.
bool Inc(const Bufferable& v, Field field);
// Compares the 8-byte numbers at the two views' offsets: 1 when a > b, -1 when a < b, 0 when
// equal. Digits are not tested.
std::int16_t Compare(const Bufferable& a, const Bufferable& b);
// All 8 bytes are zero.
bool IsZero(const Bufferable& v, Field field);
// The view has a buffer holding 8 bytes from the field's position, every nibble 0 to 9. Never
// raises.
bool IsValid(const Bufferable& v, Field field);

}  // namespace orvane::fiscal_drive_emulator::applet::applet0400::bcd8
