/*
 * Implements the field operations by one pattern: turn view and field into an absolute position,
 * check the range in the array behind the view, then touch the bytes. Ranges are checked against
 * that whole array and not against the view's size, so callers must pass fields that belong to the
 * record's layout. The copying functions and WriteShort return the offset just behind what they
 * wrote, which lets a caller chain writes.
 */
#include "orvane/fiscal-drive-emulator/applet/applet0400/bufferable/bufferable.h"

#include <algorithm>
#include <cstring>

#include "orvane/fiscal-drive-emulator/javacard/framework/framework.h"

namespace orvane::fiscal_drive_emulator::applet::applet0400::bufferable {

using javacard::lang::Add16;
using javacard::lang::CheckBounds;
using javacard::lang::CheckRange;

void MoveBytes(std::uint8_t* dst, const std::uint8_t* src, std::size_t n) {
  // An empty view may have a null data pointer, which memmove must not be given even for zero
  // bytes.
  if (n == 0 || dst == src) return;
  std::memmove(dst, src, n);
}

std::int16_t Copy_(const Bufferable& src, const Bufferable& dst, Field dstField) {
  const std::int16_t n = std::min(dstField.length, src.GetSize());
  // A sum beyond 32767 wraps to a negative position, for example 32767 + 1 to -32768, which the
  // bounds check below refuses.
  const std::int16_t pos = Position(dst, dstField);
  CheckBounds(src.GetBuffer(), src.GetOffset(), n);
  CheckBounds(dst.GetBuffer(), pos, n);
  MoveBytes(dst.GetBuffer().data() + pos, src.GetBuffer().data() + src.GetOffset(), n);
  return Add16(pos, n);
}

std::int16_t Copy___(const Bufferable& src, Field srcField, const Bufferable& dst, Field dstField) {
  const std::int16_t n = std::min(srcField.length, dstField.length);
  const std::int16_t from = Position(src, srcField);
  const std::int16_t pos = Position(dst, dstField);
  CheckBounds(src.GetBuffer(), from, n);
  CheckBounds(dst.GetBuffer(), pos, n);
  MoveBytes(dst.GetBuffer().data() + pos, src.GetBuffer().data() + from, n);
  return Add16(pos, n);
}

// Unlike the other copies this one does not shorten the length: the whole field must fit at
// dstOff, or nothing is copied.
std::int16_t Copy____(const Bufferable& src, Field srcField, std::span<std::uint8_t> dst, std::int16_t dstOff) {
  const std::int16_t n = srcField.length;
  const std::int16_t from = Position(src, srcField);
  CheckBounds(src.GetBuffer(), from, n);
  CheckBounds(dst, dstOff, n);
  MoveBytes(dst.data() + dstOff, src.GetBuffer().data() + from, n);
  return Add16(dstOff, n);
}

std::int16_t Copy_____(std::span<const std::uint8_t> src, std::int16_t srcOff, std::int16_t maxLen,
                       const Bufferable& dst, Field dstField) {
  const std::int16_t n = std::min(maxLen, dstField.length);
  const std::int16_t pos = Position(dst, dstField);
  CheckBounds(src, srcOff, n);
  CheckBounds(dst.GetBuffer(), pos, n);
  MoveBytes(dst.GetBuffer().data() + pos, src.data() + srcOff, n);
  return Add16(pos, n);
}

std::int16_t WriteShort(std::int16_t value, const Bufferable& dst, Field field) {
  const std::int16_t pos = Position(dst, field);
  CheckBounds(dst.GetBuffer(), pos, 2);
  // Going through the unsigned type keeps the sign out of the shift: -2 becomes 0xFFFE and is
  // stored as FF FE.
  const auto u = static_cast<std::uint16_t>(value);
  dst.GetBuffer()[pos] = static_cast<std::uint8_t>(u >> 8);
  dst.GetBuffer()[pos + 1] = static_cast<std::uint8_t>(u);
  return Add16(pos, 2);
}

std::int16_t ReadShort(const Bufferable& src, Field field) {
  const std::int16_t pos = Position(src, field);
  CheckBounds(src.GetBuffer(), pos, 2);
  const auto b = src.GetBuffer();
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(b[pos] << 8 | b[pos + 1]));
}

std::int16_t IncShort(const Bufferable& v, Field field) {
  // The read checks the same two bytes that are written next, so a field without room raises
  // before anything changes.
  const std::int16_t value = Add16(ReadShort(v, field), 1);
  WriteShort(value, v, field);
  return value;
}

std::uint8_t ReadByte(const Bufferable& src, Field field) {
  const std::int16_t pos = Position(src, field);
  javacard::lang::CheckIndex(src.GetBuffer().size(), pos);
  return src.GetBuffer()[pos];
}

std::int8_t Compare(const Bufferable& a, Field fa, const Bufferable& b, Field fb) {
  // Fields of unequal length are decided here without a range check, so a bad position goes
  // unnoticed in that case.
  if (fa.length != fb.length) return fa.length > fb.length ? 1 : -1;
  return javacard::framework::ArrayCompare(a.GetBuffer(), Position(a, fa), b.GetBuffer(), Position(b, fb), fa.length);
}

void Zero(const Bufferable& v, Field field) {
  const std::int16_t pos = Position(v, field);
  CheckRange(v.GetBuffer(), pos, field.length);
  std::fill_n(v.GetBuffer().data() + pos, field.length, 0);
}

// The field gives just the start; its own length is ignored in favour of the parameter. A length
// of 0 that passes the range check yields true.
bool AllZero(const Bufferable& v, Field field, std::int16_t length) {
  const std::int16_t pos = Position(v, field);
  CheckRange(v.GetBuffer(), pos, length);
  // subspan does no checking of its own, so the range check has to come first.
  const auto b = v.GetBuffer().subspan(pos, length);
  return std::all_of(b.begin(), b.end(), [](std::uint8_t x) { return x == 0; });
}

}  // namespace orvane::fiscal_drive_emulator::applet::applet0400::bufferable
