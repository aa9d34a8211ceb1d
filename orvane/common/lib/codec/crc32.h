// CRC-32C (Castagnoli: reflected polynomial 82F63B78, initial value all ones, final value
// inverted), the checksum of the operator wire frames, and the tees that sum a frame while it is
// written or read.
//
// A checksum value here is always the finished one (as appended to a frame), and a running sum
// is extended by passing the previous value back in: UpdateCRC32C(UpdateCRC32C(0, a), b) equals
// CRC32C(a + b). The sum of a frame goes on the wire most significant byte first (`Sum`).
//
// The computation uses the CPU's CRC-32C instruction where there is one (SSE 4.2 on x86, chosen
// at run time; the ARMv8 CRC extension when the build targets it) and a slicing-by-8 table
// otherwise. Thread safety: the functions are pure; a tee belongs to one message on one thread.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <span>
#include <type_traits>

#include "orvane/common/lib/codec/stream.h"

namespace orvane::common::lib::codec {

// The CRC-32C of `b`. CRC32C("123456789") is E3069283.
inline std::uint32_t CRC32C(std::span<const std::uint8_t> b);
// Extends the checksum `crc` of earlier bytes (0 for none) by `b`.
std::uint32_t UpdateCRC32C(std::uint32_t crc, std::span<const std::uint8_t> b);
// The table-driven computation alone (the path of CPUs without the instruction).
std::uint32_t UpdateCRC32CPortable(std::uint32_t crc, std::span<const std::uint8_t> b);

inline std::uint32_t CRC32C(std::span<const std::uint8_t> b) { return UpdateCRC32C(0, b); }

// The 4 bytes of a checksum, most significant first.
inline std::array<std::uint8_t, 4> CRC32Bytes(std::uint32_t crc) {
  return {static_cast<std::uint8_t>(crc >> 24), static_cast<std::uint8_t>(crc >> 16),
          static_cast<std::uint8_t>(crc >> 8), static_cast<std::uint8_t>(crc)};
}

// A writer tee: every byte written passes into a running CRC-32C, then to the underlying writer.
// The underlying writer is not owned and must outlive the tee.
class CRC32Writer : public Writer {
 public:
  explicit CRC32Writer(Writer& w) : w_(&w) {}
  // Adds b to the checksum (also when the underlying write then fails), writes it and returns
  // the underlying writer's count and error.
  IOResult Write(std::span<const std::uint8_t> b) override;
  // The checksum of everything written, most significant byte first.
  std::array<std::uint8_t, 4> Sum() const { return CRC32Bytes(crcer_); }
  std::uint32_t Sum32() const { return crcer_; }

 private:
  std::uint32_t crcer_ = 0;
  Writer* w_;
};

inline CRC32Writer NewCRC32Writer(Writer& w) { return CRC32Writer(w); }

// A reader tee: every byte read whole passes into a running CRC-32C. The underlying reader is
// not owned and must outlive the tee.
class CRC32Reader : public Reader {
 public:
  // The checksum starts with `prefix` already added (a frame's version byte read before).
  CRC32Reader(Reader& r, std::span<const std::uint8_t> prefix) : crcer_(UpdateCRC32C(0, prefix)), r_(&r) {}

  // Reads until buf is full (ReadFull) and adds it to the checksum. When the stream ends or
  // fails first: the count read and ErrEOF (nothing read), ErrUnexpectedEOF (some read) or the
  // stream's error; nothing is added then, so the caller abandons the message.
  IOResult Read(std::span<std::uint8_t> buf) override;

  // Reads one fixed-size value (an integer, or a std::array of integers) in the given byte order
  // and adds its bytes to the checksum. A short stream gives ErrEOF or ErrUnexpectedEOF and adds
  // nothing.
  template <class T>
  errors::Result<> BinaryRead(std::endian order, T& value);

  std::array<std::uint8_t, 4> Sum() const { return CRC32Bytes(crcer_); }
  std::uint32_t Sum32() const { return crcer_; }

 private:
  template <class I>
  static I Decode(std::endian order, const std::uint8_t* p) {
    using U = std::make_unsigned_t<I>;
    U v = 0;
    for (std::size_t i = 0; i < sizeof(I); ++i) {
      const std::size_t k = order == std::endian::big ? i : sizeof(I) - 1 - i;
      v = static_cast<U>((sizeof(I) > 1 ? static_cast<U>(v << 8) : U{0}) | p[k]);
    }
    return static_cast<I>(v);
  }

  std::uint32_t crcer_;
  Reader* r_;
};

// The checksum starts with `prefix` added; never fails.
inline CRC32Reader NewCRC32Reader(Reader& r, std::span<const std::uint8_t> prefix) { return CRC32Reader(r, prefix); }

template <class T>
errors::Result<> CRC32Reader::BinaryRead(std::endian order, T& value) {
  std::array<std::uint8_t, sizeof(T)> raw;
  auto [n, err] = ReadFull(*r_, raw);
  if (!err.IsNil()) return std::unexpected(std::move(err));
  if constexpr (std::is_integral_v<T>) {
    value = Decode<T>(order, raw.data());
  } else {
    using E = typename T::value_type;
    static_assert(std::is_integral_v<E> && sizeof(T) == sizeof(E) * std::tuple_size_v<T>,
                  "BinaryRead takes an integer or a std::array of integers");
    for (std::size_t i = 0; i < value.size(); ++i) value[i] = Decode<E>(order, raw.data() + i * sizeof(E));
  }
  crcer_ = UpdateCRC32C(crcer_, raw);
  return {};
}

}  // namespace orvane::common::lib::codec
