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
#include <cstdint>
#include <span>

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

}  // namespace orvane::common::lib::codec
