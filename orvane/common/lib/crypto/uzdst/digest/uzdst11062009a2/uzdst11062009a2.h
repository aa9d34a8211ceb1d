// GOST R 34.11-94 hash over GOST 28147-89, with a caller-supplied S-box and starting value zero.
//
// `Sum` appends the 32-byte digest in the reverse of the byte order in which the standard's
// values are published: with `SboxCryptoPro` the empty message gives c056d64c...3c5f1e98, the
// byte reverse of the published 981e5f3c...4cd656c0. Callers that need the published order (the
// receipt hashes) reverse the result once more.
//
// Message blocks are 32 bytes, the first byte the least significant; a final partial block is
// zero-filled at its end; an empty message hashes no data block, only the length block and the
// checksum block.
//
// Thread safety: a `Hash` belongs to one caller. `SboxCryptoPro` is an immutable constant.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "orvane/common/lib/crypto/uzdst/engine/gost28147/gost28147.h"

namespace orvane::common::lib::crypto::uzdst::digest::uzdst11062009a2 {

using Sbox = engine::gost28147::Sbox;

inline constexpr std::size_t Size = 32;
inline constexpr std::size_t BlockSize = 32;

// The S-box of the hash parameter set id-GostR3411-94-CryptoProParamSet (RFC 4357), row i for
// nibble i. Every hash and body cipher of this system uses it.
inline constexpr Sbox SboxCryptoPro = {{
    {0xa, 0x4, 0x5, 0x6, 0x8, 0x1, 0x3, 0x7, 0xd, 0xc, 0xe, 0x0, 0x9, 0x2, 0xb, 0xf},
    {0x5, 0xf, 0x4, 0x0, 0x2, 0xd, 0xb, 0x9, 0x1, 0x7, 0x6, 0x3, 0xc, 0xe, 0xa, 0x8},
    {0x7, 0xf, 0xc, 0xe, 0x9, 0x4, 0x1, 0x0, 0x3, 0xb, 0x5, 0x2, 0x6, 0xa, 0x8, 0xd},
    {0x4, 0xa, 0x7, 0xc, 0x0, 0xf, 0x2, 0x8, 0xe, 0x1, 0x6, 0x5, 0xd, 0xb, 0x9, 0x3},
    {0x7, 0x6, 0x4, 0xb, 0x9, 0xc, 0x2, 0xa, 0x1, 0x8, 0x0, 0xe, 0xf, 0xd, 0x3, 0x5},
    {0x7, 0x6, 0x2, 0x4, 0xd, 0x9, 0xf, 0x0, 0xa, 0x1, 0x5, 0xb, 0x8, 0xe, 0xc, 0x3},
    {0xd, 0xe, 0x4, 0x1, 0x7, 0x0, 0x5, 0xa, 0x3, 0xc, 0x8, 0xf, 0x6, 0x2, 0x9, 0xb},
    {0x1, 0x3, 0xa, 0x9, 0x5, 0xb, 0x4, 0xf, 0x8, 0x6, 0x7, 0xe, 0xd, 0x0, 0x2, 0xc},
}};

class Hash {
 public:
  // A reset hash over the given S-box (expanded into the object; the argument is not kept).
  explicit Hash(const Sbox& sbox);

  // Chaining value and checksum zero, no bits counted, nothing pending.
  void Reset();
  // Absorbs the data; always returns its length.
  std::size_t Write(std::span<const std::uint8_t> data);
  // Returns `in` with the 32-byte digest appended; the state is unchanged, so writing may go on.
  std::vector<std::uint8_t> Sum(std::span<const std::uint8_t> in = {}) const;
  // The digest alone, as Sum appends it.
  std::array<std::uint8_t, Size> Digest() const;

 private:
  using Words = std::array<std::uint64_t, 4>;  // 256 bits, least significant word first
  void Absorb(const std::uint8_t* block);

  engine::gost28147::Table table_;
  std::uint64_t bits_ = 0;  // bits of the whole blocks absorbed
  Words h_{};               // chaining value
  Words sigma_{};           // checksum modulo 2^256
  std::array<std::uint8_t, BlockSize> pending_{};
  std::size_t npending_ = 0;
};

// A reset hash over the S-box.
Hash New(const Sbox& sbox);

}  // namespace orvane::common::lib::crypto::uzdst::digest::uzdst11062009a2
