// The emulated applet's bounded TLV writer: builds the content of an answer in a work array,
// and `Write` wraps content in its container.
//
// Element form (the shared TLV form): one tag byte, the value length in 7-bit groups, lowest
// group first, bit 7 set on every group followed by another (0 is the single byte 00, up to 127
// one byte, up to 16383 two), then the value.
//
// The writer refuses (returns false, writes nothing) an element that would take its content
// past its limit; a destination or source range that does not fit its array raises "Index out
// of bounds" (javacard/lang). The bounded answer writers are in tlv_write_helper.
//
// Ownership: the writer points into the caller's work array (never owned), which must outlive
// its use. Thread safety: none; one card command at a time.
#pragma once

#include <cstdint>
#include <span>

#include "orvane/fiscal-drive-emulator/applet/applet0400/bufferable/bufferable.h"

namespace orvane::fiscal_drive_emulator::applet::applet0400::tlv {

using bufferable::Bufferable;
using bufferable::Field;

// The most content bytes of an answer container, and of a constructed value inside it.
inline constexpr std::int16_t CONTENT_LIMIT = 248;
inline constexpr std::int16_t INNER_LIMIT = 32;

// Writes the element (tag, length, n bytes of src from srcOff) into dst at pos and returns the
// number of bytes written. Source and destination may share an array.
std::int16_t Write(std::span<std::uint8_t> dst, std::int16_t pos, std::uint8_t tag, std::span<const std::uint8_t> src,
                   std::int16_t srcOff, std::int16_t n);

class Writer {
 public:
  virtual ~Writer() = default;
  // Bytes written since Init.
  virtual std::int16_t GetLength() const = 0;
  // Where the next byte goes.
  virtual std::int16_t GetOffset() const = 0;
  virtual void Init(std::span<std::uint8_t> dest, std::int16_t offset, std::int16_t limit) = 0;
  virtual void Reset(std::int16_t offset, std::int16_t length) = 0;
  // tag, 02, value big-endian; false when length + 4 exceeds the limit.
  virtual bool Write(std::uint8_t tag, std::int16_t value) = 0;
  // Write___(tag, src, 0, length of src).
  virtual bool Write_(std::uint8_t tag, std::span<const std::uint8_t> src) = 0;
  // Write___ of a view's field.
  virtual bool Write__(std::uint8_t tag, const Bufferable& view, Field field) = 0;
  // False, writing nothing, when length + n + 1 + (1 when n <= 127, else 2) exceeds the limit;
  // otherwise writes the element and advances.
  virtual bool Write___(std::uint8_t tag, std::span<const std::uint8_t> src, std::int16_t srcOff, std::int16_t n) = 0;
  // tag, 01, value; false when length + 3 exceeds the limit.
  virtual bool Write____(std::uint8_t tag, std::uint8_t value) = 0;
};

class TLVWriterImpl : public Writer {
 public:
  std::int16_t GetLength() const override { return length_; }
  std::int16_t GetOffset() const override { return destOffset_; }
  void Init(std::span<std::uint8_t> dest, std::int16_t offset, std::int16_t limit) override;
  void Reset(std::int16_t offset, std::int16_t length) override;
  bool Write(std::uint8_t tag, std::int16_t value) override;
  bool Write_(std::uint8_t tag, std::span<const std::uint8_t> src) override;
  bool Write__(std::uint8_t tag, const Bufferable& view, Field field) override;
  bool Write___(std::uint8_t tag, std::span<const std::uint8_t> src, std::int16_t srcOff, std::int16_t n) override;
  bool Write____(std::uint8_t tag, std::uint8_t value) override;

 private:
  bool Fixed(std::uint8_t tag, std::span<const std::uint8_t> value);  // a 1- or 2-byte value

  std::span<std::uint8_t> dest_;
  std::int16_t destOffset_ = 0;
  std::int16_t length_ = 0;
  std::int16_t limit_ = 0;
};

}  // namespace orvane::fiscal_drive_emulator::applet::applet0400::tlv
