// GOST 28147-89 block cipher (64-bit blocks, 256-bit key) in electronic code book use.
//
// The cipher has no S-box of its own: the caller passes one (this system uses the S-box of the
// hash parameter set id-GostR3411-94-CryptoProParamSet everywhere, see `SboxCryptoPro` of the
// hash package). Row i of an `Sbox` substitutes nibble i of a 32-bit word, nibble 0 being the
// least significant.
//
// Block layout: N1 = bytes 0..3 little-endian, N2 = bytes 4..7 little-endian; subkey Xi = key
// bytes 4i..4i+3 little-endian. Encryption runs the subkeys X0..X7 three times, then X7..X0;
// decryption X0..X7 once, then X7..X0 three times.
//
// Thread safety: a `Cipher` is immutable after construction and may be shared; encrypters and
// decrypters only refer to their cipher, which must outlive them.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace orvane::common::lib::crypto::uzdst::engine::gost28147 {

inline constexpr std::size_t BlockSize = 8;
inline constexpr std::size_t KeySize = 32;

// 8 rows of 16 four-bit entries.
using Sbox = std::array<std::array<std::uint8_t, 16>, 8>;

class ECBEncrypter;
class ECBDecrypter;

// The S-box expanded for one round: entry b of table k is the substitution of byte k of the
// word by rows 2k and 2k+1, shifted into place and rotated left by 11 bits.
using Table = std::array<std::array<std::uint32_t, 256>, 4>;
Table ExpandSbox(const Sbox& sbox);

// Subkeys X0..X7 of a 32-byte key.
std::array<std::uint32_t, 8> Subkeys(std::span<const std::uint8_t, KeySize> key);

// Enciphers one block given as its two little-endian words: n1 = bytes 0..3, n2 = bytes 4..7 on
// entry and, in the same layout, of the enciphered block on return. Inline: the hash runs it
// four times per message block.
inline void EncryptWords(const Table& t, const std::array<std::uint32_t, 8>& x, std::uint32_t& n1,
                         std::uint32_t& n2) {
  auto f = [&t](std::uint32_t v) {
    return t[0][v & 0xff] ^ t[1][(v >> 8) & 0xff] ^ t[2][(v >> 16) & 0xff] ^ t[3][v >> 24];
  };
  std::uint32_t a = n1, b = n2;
  for (int r = 0; r < 3; ++r) {
    b ^= f(a + x[0]); a ^= f(b + x[1]); b ^= f(a + x[2]); a ^= f(b + x[3]);
    b ^= f(a + x[4]); a ^= f(b + x[5]); b ^= f(a + x[6]); a ^= f(b + x[7]);
  }
  b ^= f(a + x[7]); a ^= f(b + x[6]); b ^= f(a + x[5]); a ^= f(b + x[4]);
  b ^= f(a + x[3]); a ^= f(b + x[2]); b ^= f(a + x[1]); a ^= f(b + x[0]);
  // After the 32 steps the output block is N2 (bytes 0..3), then N1 (bytes 4..7).
  n1 = b;
  n2 = a;
}

class Cipher {
 public:
  // The key bytes are copied; the S-box is expanded into lookup tables (not kept by reference).
  Cipher(std::span<const std::uint8_t, KeySize> key, const Sbox& sbox);

  // One block from src into dst (they may be the same bytes).
  void Encrypt(std::span<std::uint8_t, BlockSize> dst, std::span<const std::uint8_t, BlockSize> src) const;
  void Decrypt(std::span<std::uint8_t, BlockSize> dst, std::span<const std::uint8_t, BlockSize> src) const;

  ECBEncrypter NewECBEncrypter() const;
  ECBDecrypter NewECBDecrypter() const;

 private:
  friend class ECBEncrypter;
  friend class ECBDecrypter;
  std::array<std::uint32_t, 8> x_;  // subkeys X0..X7
  Table table_;
};

// Makes a cipher; `key` must hold 32 bytes (callers bring keys to that size first).
Cipher NewCipher(std::span<const std::uint8_t, KeySize> key, const Sbox& sbox);

class ECBEncrypter {
 public:
  explicit ECBEncrypter(const Cipher& c) : c_(&c) {}
  // Enciphers every whole 8-byte block of src into the same place of dst. Only blocks that fit
  // in both spans are processed: callers check that src is a multiple of 8 and dst as long.
  void CryptBlocks(std::span<std::uint8_t> dst, std::span<const std::uint8_t> src) const;

 private:
  const Cipher* c_;
};

class ECBDecrypter {
 public:
  explicit ECBDecrypter(const Cipher& c) : c_(&c) {}
  // As ECBEncrypter::CryptBlocks, deciphering.
  void CryptBlocks(std::span<std::uint8_t> dst, std::span<const std::uint8_t> src) const;

 private:
  const Cipher* c_;
};

}  // namespace orvane::common::lib::crypto::uzdst::engine::gost28147
