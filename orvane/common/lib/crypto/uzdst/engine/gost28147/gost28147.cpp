/*
 * Runs the GOST 28147 Feistel network over 8-byte blocks, using subkeys and round tables prepared
 * once per cipher. Both the single-block and the ECB methods go through Blocks, which loads two
 * little-endian words, passes them to EncryptWords or DecryptWords and stores the result. The ECB
 * objects borrow the tables and subkeys of their Cipher, so they are usable only while it lives.
 */
#include "orvane/common/lib/crypto/uzdst/engine/gost28147/gost28147.h"

#include <algorithm>

namespace orvane::common::lib::crypto::uzdst::engine::gost28147 {
namespace {

std::uint32_t Load32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

void Store32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}

// Same round step as EncryptWords with the subkey order reversed, which undoes it. The exchanged
// write-back at the end matches the exchange done when enciphering, so the same step code serves
// both directions.
void DecryptWords(const Table& t, const std::array<std::uint32_t, 8>& x, std::uint32_t& n1,
                  std::uint32_t& n2) {
  auto f = [&t](std::uint32_t v) {
    return t[0][v & 0xff] ^ t[1][(v >> 8) & 0xff] ^ t[2][(v >> 16) & 0xff] ^ t[3][v >> 24];
  };
  std::uint32_t a = n1, b = n2;
  b ^= f(a + x[0]); a ^= f(b + x[1]); b ^= f(a + x[2]); a ^= f(b + x[3]);
  b ^= f(a + x[4]); a ^= f(b + x[5]); b ^= f(a + x[6]); a ^= f(b + x[7]);
  for (int r = 0; r < 3; ++r) {
    b ^= f(a + x[7]); a ^= f(b + x[6]); b ^= f(a + x[5]); a ^= f(b + x[4]);
    b ^= f(a + x[3]); a ^= f(b + x[2]); b ^= f(a + x[1]); a ^= f(b + x[0]);
  }
  n1 = b;
  n2 = a;
}

template <class F>
void Blocks(std::span<std::uint8_t> dst, std::span<const std::uint8_t> src, F&& crypt) {
  // A partial block at the end is left alone: with a 12-byte dst and a 16-byte src, 12 / 8 gives
  // one block.
  const std::size_t n = std::min(dst.size(), src.size()) / BlockSize;
  for (std::size_t i = 0; i < n; ++i) {
    // Both words are read before anything is stored, so dst and src may be the same memory.
    std::uint32_t n1 = Load32(&src[i * BlockSize]), n2 = Load32(&src[i * BlockSize + 4]);
    crypt(n1, n2);
    Store32(&dst[i * BlockSize], n1);
    Store32(&dst[i * BlockSize + 4], n2);
  }
}

}  // namespace

Table ExpandSbox(const Sbox& sbox) {
  Table t{};
  for (int k = 0; k < 4; ++k) {
    for (int b = 0; b < 256; ++b) {
      // The masks keep oversized S-box entries out of neighbouring nibbles. For k = 1 and b =
      // 0x2c, row 2 is read at 12 and row 3 at 2.
      const std::uint32_t s = (std::uint32_t{sbox[2 * k][b & 15]} & 15) |
                              (std::uint32_t{sbox[2 * k + 1][b >> 4]} & 15) << 4;
      const std::uint32_t v = s << (8 * k);
      // The four tables fill separate bits even after the rotation, so a round can XOR four
      // lookups instead of substituting eight nibbles and rotating.
      t[k][b] = v << 11 | v >> 21;
    }
  }
  return t;
}

std::array<std::uint32_t, 8> Subkeys(std::span<const std::uint8_t, KeySize> key) {
  std::array<std::uint32_t, 8> x{};
  for (int i = 0; i < 8; ++i) x[i] = Load32(&key[4 * i]);
  return x;
}

Cipher::Cipher(std::span<const std::uint8_t, KeySize> key, const Sbox& sbox)
    : x_(Subkeys(key)), table_(ExpandSbox(sbox)) {}

Cipher NewCipher(std::span<const std::uint8_t, KeySize> key, const Sbox& sbox) { return Cipher(key, sbox); }

void Cipher::Encrypt(std::span<std::uint8_t, BlockSize> dst, std::span<const std::uint8_t, BlockSize> src) const {
  Blocks(dst, src, [this](std::uint32_t& n1, std::uint32_t& n2) { EncryptWords(table_, x_, n1, n2); });
}

void Cipher::Decrypt(std::span<std::uint8_t, BlockSize> dst, std::span<const std::uint8_t, BlockSize> src) const {
  Blocks(dst, src, [this](std::uint32_t& n1, std::uint32_t& n2) { DecryptWords(table_, x_, n1, n2); });
}

ECBEncrypter Cipher::NewECBEncrypter() const { return ECBEncrypter(*this); }
ECBDecrypter Cipher::NewECBDecrypter() const { return ECBDecrypter(*this); }

void ECBEncrypter::CryptBlocks(std::span<std::uint8_t> dst, std::span<const std::uint8_t> src) const {
  Blocks(dst, src, [this](std::uint32_t& n1, std::uint32_t& n2) { EncryptWords(c_->table_, c_->x_, n1, n2); });
}

void ECBDecrypter::CryptBlocks(std::span<std::uint8_t> dst, std::span<const std::uint8_t> src) const {
  Blocks(dst, src, [this](std::uint32_t& n1, std::uint32_t& n2) { DecryptWords(c_->table_, c_->x_, n1, n2); });
}

}  // namespace orvane::common::lib::crypto::uzdst::engine::gost28147
