/*
 * Does arithmetic and checks on 8-byte packed-decimal numbers where they lie in their records. Add
 * and Inc both go through AddTo, which computes on copies, stages the sum in the scratch window
 * and only then writes the target. Compare, IsZero and IsValid do not touch the window.
 */
#include "orvane/fiscal-drive-emulator/applet/applet0400/bcd8/bcd8.h"

#include <algorithm>

#include "orvane/common/lib/bcd/bcd.h"

namespace orvane::fiscal_drive_emulator::applet::applet0400::bcd8 {

namespace bcd = ::orvane::common::lib::bcd;

using bufferable::Position;
using javacard::lang::CheckBounds;
using javacard::lang::CheckRange;
using javacard::lang::Fits;

namespace {

constexpr int kLen = 8;

using Window = bufferable::Scratch<std::uint8_t, kLen>;

Window& Scratch() {
  static Window w;
  return w;
}

// 43 passes; 4A fails, because its low nibble is 10.
bool DigitsValid(std::uint8_t b) { return (b >> 4) <= 9 && (b & 0x0F) <= 9; }

bcd::BCD8 Load(const std::uint8_t* p) {
  bcd::BCD8 v;
  std::copy_n(p, kLen, v.data());
  return v;
}

// dst = dst + addend through the scratch window; false (dst unchanged) on a bad digit or overflow.
bool AddTo(const Bufferable& dst, Field dstField, const bcd::BCD8& addend) {
  const std::int16_t pos = Position(dst, dstField);
  CheckBounds(dst.GetBuffer(), pos, kLen);
  Window& w = Scratch();
  // Both ranges are checked before the first write, so a raise leaves the target as it was.
  CheckBounds(w.array, w.offset, kLen);
  std::uint8_t* d = dst.GetBuffer().data() + pos;
  const auto sum = Load(d).Add(addend);
  if (!sum.has_value()) return false;
  std::uint8_t* s = w.array.data() + w.offset;
  std::copy_n(sum->data(), kLen, s);
  std::copy_n(s, kLen, d);
  return true;
}

}  // namespace

void SetScratch(std::span<std::uint8_t> array, std::int16_t offset) { Scratch().Set(array, offset); }

bool Add(const Bufferable& dst, Field dstField, const Bufferable& src, Field srcField) {
  const std::int16_t from = Position(src, srcField);
  CheckBounds(src.GetBuffer(), from, kLen);
  // The source is loaded by value before the target is written, so a number can be added to
  // itself.
  return AddTo(dst, dstField, Load(src.GetBuffer().data() + from));
}

// The carry runs towards higher addresses: 99 00 becomes 00 10, which is 100.
bool Inc(const Bufferable& v, Field field) { return AddTo(v, field, bcd::NewBCD8fromLong(1)); }

std::int16_t Compare(const Bufferable& a, const Bufferable& b) {
  CheckRange(a.GetBuffer(), a.GetOffset(), kLen);
  CheckRange(b.GetBuffer(), b.GetOffset(), kLen);
  // A plain byte comparison would be wrong: the last byte weighs most, and 12 is stored as 21
  // while 21 is stored as 12.
  return static_cast<std::int16_t>(
      Load(a.GetBuffer().data() + a.GetOffset()).Compare(Load(b.GetBuffer().data() + b.GetOffset())));
}

bool IsZero(const Bufferable& v, Field field) { return bufferable::AllZero(v, field, kLen); }

bool IsValid(const Bufferable& v, Field field) {
  if (!v.HasBuffer()) return false;
  const std::int16_t pos = Position(v, field);
  // Must precede subspan, whose behaviour is undefined when the range does not fit.
  if (!Fits(v.GetBuffer().size(), pos, kLen)) return false;
  const auto b = v.GetBuffer().subspan(pos, kLen);
  return std::all_of(b.begin(), b.end(), DigitsValid);
}

}  // namespace orvane::fiscal_drive_emulator::applet::applet0400::bcd8
