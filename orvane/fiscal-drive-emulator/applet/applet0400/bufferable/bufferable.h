// Record views of the emulated applet and the field operations over them.
//
// A view (`BaseBufferable`) is a window (array, offset, size) onto one fixed-layout record kept
// in a byte array it does not own: a slot block, a transient work array, the APDU buffer. Views
// are re-pointed freely as the applet walks its records; the array must outlive every view
// pointing into it. A field descriptor (`Field`) names a field of a record by its offset inside
// the record and its length; a field's position in a view is the view's offset plus the field
// offset, formed in 16 bits.
//
// Every field operation tests room before it touches anything: a range that does not fit
// raises "Index out of bounds" (or a plain range failure where noted) and leaves both views
// unchanged. Copies are overlap-safe (source and destination may share an array).
//
// Thread safety: none; views belong to the one task that runs card commands.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "orvane/fiscal-drive-emulator/javacard/lang/lang.h"

namespace orvane::fiscal_drive_emulator::applet::applet0400::bufferable {

using javacard::lang::Bytes;

// A field descriptor: offset inside the record (element 0) and length (element 1).
struct Field {
  std::int16_t offset;
  std::int16_t length;
};

// The record view.
class BaseBufferable {
 public:
  // A view of `size` bytes pointing nowhere; the size never changes afterwards.
  explicit BaseBufferable(std::int16_t size = 0) : size_(size) {}

  // Marks the view released: no buffer, offset -1.
  void Dispose() {
    buffer_ = {};
    ofs_ = -1;
  }
  std::span<std::uint8_t> GetBuffer() const { return buffer_; }
  std::int16_t GetOffset() const { return ofs_; }
  std::int16_t GetSize() const { return size_; }
  bool HasBuffer() const { return buffer_.data() != nullptr; }
  // Takes the other view's buffer and offset (not its size).
  void Set(const BaseBufferable& other) {
    buffer_ = other.buffer_;
    ofs_ = other.ofs_;
  }
  // Points the view at (buffer, ofs); returns ofs + size (16 bits), the offset behind the record.
  std::int16_t Set_(std::span<std::uint8_t> buffer, std::int16_t ofs) {
    buffer_ = buffer;
    ofs_ = ofs;
    return javacard::lang::Add16(ofs, size_);
  }

 protected:
  std::span<std::uint8_t> buffer_;  // shared with its owner, never owned
  std::int16_t ofs_ = -1;           // -1: released or never pointed
  std::int16_t size_;
};

// The record-view interface: every view is a BaseBufferable.
using Bufferable = BaseBufferable;

// A view whose size can be set again.
class Buffer : public BaseBufferable {
 public:
  using BaseBufferable::BaseBufferable;
  // Sets buffer, offset and size; returns ofs + size (16 bits).
  std::int16_t Set__(std::span<std::uint8_t> buffer, std::int16_t ofs, std::int16_t size) {
    size_ = size;
    return Set_(buffer, ofs);
  }
};

// The position of a field in a view: view offset + field offset in 16 bits.
inline std::int16_t Position(const Bufferable& v, Field f) { return javacard::lang::Add16(v.GetOffset(), f.offset); }

// Copies n = min(field length, source size) bytes from the source record's start into the
// destination field; returns the destination position + n.
std::int16_t Copy_(const Bufferable& src, const Bufferable& dst, Field dstField);
// Copies n = min(both field lengths) bytes field to field; returns the destination position + n.
std::int16_t Copy___(const Bufferable& src, Field srcField, const Bufferable& dst, Field dstField);
// Copies the whole field into a plain array at dstOff; returns dstOff + field length.
std::int16_t Copy____(const Bufferable& src, Field srcField, std::span<std::uint8_t> dst, std::int16_t dstOff);
// Copies n = min(maxLen, field length) bytes of a plain array from srcOff into the field;
// returns the destination position + n.
std::int16_t Copy_____(std::span<const std::uint8_t> src, std::int16_t srcOff, std::int16_t maxLen,
                       const Bufferable& dst, Field dstField);

// Writes value big-endian into 2 bytes at the field's position; returns the position + 2.
std::int16_t WriteShort(std::int16_t value, const Bufferable& dst, Field field);
// Reads 2 bytes big-endian at the field's position as a signed value.
std::int16_t ReadShort(const Bufferable& src, Field field);
// Adds 1 to the int16 at the field's position with 16-bit wrap (32767 becomes -32768); returns
// the new value.
std::int16_t IncShort(const Bufferable& v, Field field);
// The byte at the field's position (outside the buffer: range failure).
std::uint8_t ReadByte(const Bufferable& src, Field field);
// -1, 0 or 1: a longer field is the greater whatever the bytes; fields of equal length compare
// as unsigned bytes.
std::int8_t Compare(const Bufferable& a, Field fa, const Bufferable& b, Field fb);
// Zeroes the whole field (outside the buffer: range failure).
void Zero(const Bufferable& v, Field field);
// Whether the `length` bytes at the field's position are all zero (outside the buffer: range
// failure).
bool AllZero(const Bufferable& v, Field field, std::int16_t length);

// A module's scratch window of `N` elements: its own storage until the applet points it into
// its transient buffer with `Set` (an empty array restores the own storage; the array must
// outlive its use). Each module keeps one for the process; it is never copied.
template <class T, std::size_t N>
struct Scratch {
  Scratch() = default;
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  void Set(std::span<T> a, std::int16_t off) {
    array = a.empty() ? std::span<T>(own) : a;
    offset = a.empty() ? 0 : off;
  }

  std::array<T, N> own{};
  std::span<T> array{own};
  std::int16_t offset = 0;
};

// Overlap-safe move of n bytes (n >= 0, ranges already checked); nothing when src == dst.
void MoveBytes(std::uint8_t* dst, const std::uint8_t* src, std::size_t n);

}  // namespace orvane::fiscal_drive_emulator::applet::applet0400::bufferable
