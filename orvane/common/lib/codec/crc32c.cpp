/*
 * Computes CRC-32C eight bytes at a time, with a byte loop for the tail. UpdateCRC32C picks the
 * CPU instruction or the tables, and UpdateCRC32CPortable goes straight to the tables. The inner
 * loops work on the raw register, so the public functions invert the finished checksum on the way
 * in and the result on the way out.
 */
#include "orvane/common/lib/codec/crc32.h"

#include <array>
#include <bit>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <nmmintrin.h>
#define ORV_CRC32C_X86 1
#endif
#if defined(__ARM_FEATURE_CRC32)
#include <arm_acle.h>
#define ORV_CRC32C_ARM 1
#endif

namespace orvane::common::lib::codec {

namespace {

constexpr std::uint32_t kPoly = 0x82F63B78;  // Castagnoli, reflected

// Slicing-by-8 tables: kTable[0] is the byte-at-a-time table, kTable[k][b] the effect of byte b
// followed by k zero bytes.
constexpr std::array<std::array<std::uint32_t, 256>, 8> MakeTables() {
  std::array<std::array<std::uint32_t, 256>, 8> t{};
  for (std::uint32_t b = 0; b < 256; ++b) {
    std::uint32_t c = b;
    // The mask is all ones when the low bit is set and 0 otherwise, which applies the polynomial
    // without a branch.
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (kPoly & (0u - (c & 1)));
    t[0][b] = c;
  }
  for (int k = 1; k < 8; ++k) {
    // Pushes the previous table's value through one more zero byte.
    for (std::uint32_t b = 0; b < 256; ++b) t[k][b] = (t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xFF];
  }
  return t;
}
constexpr auto kTable = MakeTables();

inline std::uint64_t Load64(const std::uint8_t* p) {
  std::uint64_t v;
  // memcpy allows any alignment; the swap below keeps the first byte in the lowest bits on
  // big-endian machines.
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

// The portable path; `s` is the register (not inverted).
std::uint32_t UpdateTable(std::uint32_t s, const std::uint8_t* p, std::size_t n) {
  for (; n >= 8; n -= 8, p += 8) {
    // The 32-bit register meets only the first four bytes. The first byte then uses kTable[7],
    // because seven more bytes follow it in the block.
    const std::uint64_t v = Load64(p) ^ s;
    s = kTable[7][v & 0xFF] ^ kTable[6][(v >> 8) & 0xFF] ^ kTable[5][(v >> 16) & 0xFF] ^
        kTable[4][(v >> 24) & 0xFF] ^ kTable[3][(v >> 32) & 0xFF] ^ kTable[2][(v >> 40) & 0xFF] ^
        kTable[1][(v >> 48) & 0xFF] ^ kTable[0][v >> 56];
  }
  for (; n > 0; --n, ++p) s = (s >> 8) ^ kTable[0][(s ^ *p) & 0xFF];
  return s;
}

#if ORV_CRC32C_X86
__attribute__((target("sse4.2"))) std::uint32_t UpdateSSE42(std::uint32_t s, const std::uint8_t* p,
                                                             std::size_t n) {
#if defined(__x86_64__)
  // The 64-bit instruction exists only in x86-64 mode; 32-bit builds take the byte loop
  // throughout.
  std::uint64_t s64 = s;
  for (; n >= 8; n -= 8, p += 8) s64 = _mm_crc32_u64(s64, Load64(p));
  s = static_cast<std::uint32_t>(s64);
#endif
  for (; n > 0; --n, ++p) s = _mm_crc32_u8(s, *p);
  return s;
}

using UpdateFn = std::uint32_t (*)(std::uint32_t, const std::uint8_t*, std::size_t);
// Chosen on first use, so that callers during static initialisation are served too.
UpdateFn Best() {
  // The CPU data must be initialised before it is queried, as this may run ahead of static
  // constructors.
  static const UpdateFn fn = (__builtin_cpu_init(), __builtin_cpu_supports("sse4.2")) ? UpdateSSE42 : UpdateTable;
  return fn;
}
#elif ORV_CRC32C_ARM
std::uint32_t UpdateARM(std::uint32_t s, const std::uint8_t* p, std::size_t n) {
  for (; n >= 8; n -= 8, p += 8) s = __crc32cd(s, Load64(p));
  for (; n > 0; --n, ++p) s = __crc32cb(s, *p);
  return s;
}
#endif

}  // namespace

std::uint32_t UpdateCRC32C(std::uint32_t crc, std::span<const std::uint8_t> b) {
  if (b.empty()) return crc;
#if ORV_CRC32C_X86
  return ~Best()(~crc, b.data(), b.size());
#elif ORV_CRC32C_ARM
  return ~UpdateARM(~crc, b.data(), b.size());
#else
  return ~UpdateTable(~crc, b.data(), b.size());
#endif
}

std::uint32_t UpdateCRC32CPortable(std::uint32_t crc, std::span<const std::uint8_t> b) {
  if (b.empty()) return crc;
  return ~UpdateTable(~crc, b.data(), b.size());
}

}  // namespace orvane::common::lib::codec
