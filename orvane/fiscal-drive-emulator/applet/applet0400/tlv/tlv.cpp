/*
 * Encodes elements into a caller's array and keeps a running position over it. The class's typed
 * writes all end in tlv::Write, which checks both ranges and encodes; the class tests its limit
 * before that call and advances destOffset_ and length_ together after it. Init must come first,
 * because until then the limit is 0, which even an empty element exceeds.
 */
#include "orvane/fiscal-drive-emulator/applet/applet0400/tlv/tlv.h"

#include "orvane/common/lib/tlv/tlv.h"

namespace orvane::fiscal_drive_emulator::applet::applet0400::tlv {

using javacard::lang::Add16;
using javacard::lang::CheckBounds;

std::int16_t Write(std::span<std::uint8_t> dst, std::int16_t pos, std::uint8_t tag, std::span<const std::uint8_t> src,
                   std::int16_t srcOff, std::int16_t n) {
  CheckBounds(src, srcOff, n);
  const auto size = ::orvane::common::lib::tlv::SizeBytes(n);
  if (!size.has_value()) javacard::lang::Raise(size.error().Text());
  // One tag byte plus the length bytes: 200 value bytes need two length bytes, so the header is 3
  // and the result 203.
  const int header = 1 + static_cast<int>(size->size());
  // Both ranges are checked before any byte moves, so a failure leaves dst as it was.
  CheckBounds(dst, pos, header + n);
  // The value first: source and destination may share an array.
  bufferable::MoveBytes(dst.data() + pos + header, src.data() + srcOff, n);
  // Must follow the move: when content at offset 0 is wrapped in place, the header lands on the
  // first source bytes.
  dst[pos] = tag;
  std::copy(size->begin(), size->end(), dst.begin() + pos + 1);
  return static_cast<std::int16_t>(header + n);
}

void TLVWriterImpl::Init(std::span<std::uint8_t> dest, std::int16_t offset, std::int16_t limit) {
  dest_ = dest;
  destOffset_ = offset;
  length_ = 0;
  limit_ = limit;
}

// dest_ and limit_ stay as Init set them. Both arguments must describe the same point, since the
// limit test looks at length_ alone.
void TLVWriterImpl::Reset(std::int16_t offset, std::int16_t length) {
  destOffset_ = offset;
  length_ = length;
}

bool TLVWriterImpl::Fixed(std::uint8_t tag, std::span<const std::uint8_t> value) {
  const auto n = static_cast<std::int16_t>(value.size());
  // The 2 is the tag and a single length byte, enough for the 1- and 2-byte values passed here.
  if (length_ + 2 + n > limit_) return false;
  const std::int16_t size = tlv::Write(dest_, destOffset_, tag, value, 0, n);
  destOffset_ = Add16(destOffset_, size);
  length_ = Add16(length_, size);
  return true;
}

bool TLVWriterImpl::Write(std::uint8_t tag, std::int16_t value) {
  const auto u = static_cast<std::uint16_t>(value);
  const std::uint8_t be[2] = {static_cast<std::uint8_t>(u >> 8), static_cast<std::uint8_t>(u)};
  return Fixed(tag, be);
}

bool TLVWriterImpl::Write____(std::uint8_t tag, std::uint8_t value) {
  const std::uint8_t v[1] = {value};
  return Fixed(tag, v);
}

bool TLVWriterImpl::Write_(std::uint8_t tag, std::span<const std::uint8_t> src) {
  return Write___(tag, src, 0, static_cast<std::int16_t>(src.size()));
}

bool TLVWriterImpl::Write__(std::uint8_t tag, const Bufferable& view, Field field) {
  return Write___(tag, view.GetBuffer(), bufferable::Position(view, field), field.length);
}

bool TLVWriterImpl::Write___(std::uint8_t tag, std::span<const std::uint8_t> src, std::int16_t srcOff,
                             std::int16_t n) {
  // A 128-byte value needs 1 + 2 + 128 = 131, so it fits a limit of 131 and is refused at 130.
  if (length_ + n + 1 + (n <= 127 ? 1 : 2) > limit_) return false;
  const std::int16_t size = tlv::Write(dest_, destOffset_, tag, src, srcOff, n);
  destOffset_ = Add16(destOffset_, size);
  length_ = Add16(length_, size);
  return true;
}

}  // namespace orvane::fiscal_drive_emulator::applet::applet0400::tlv
