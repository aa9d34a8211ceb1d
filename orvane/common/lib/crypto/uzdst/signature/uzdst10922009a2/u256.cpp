/*
 * Implements the slower parts of the 256-bit arithmetic: byte conversion, plain subtraction, and
 * the setup, powers and inverses of a Montgomery modulus. Modulus::New derives the constants that
 * the inline Mul, ToMont and FromMont rely on. Pow builds on Mul, and Inv on Pow.
 */
#include "orvane/common/lib/crypto/uzdst/signature/uzdst10922009a2/u256.h"

namespace orvane::common::lib::crypto::uzdst::signature::uzdst10922009a2 {

std::optional<U256> U256::FromBytes(std::span<const std::uint8_t> be) {
  U256 r;
  const std::size_t n = be.size();
  for (std::size_t i = 0; i < n; ++i) {  // byte i from the end has weight 256^i
    const std::uint8_t b = be[n - 1 - i];
    // Bytes beyond the 32nd are accepted while they are zero, so padded input still parses.
    if (i >= 32) {
      if (b != 0) return std::nullopt;
      continue;
    }
    r.w[i / 8] |= static_cast<std::uint64_t>(b) << (8 * (i % 8));
  }
  return r;
}

std::optional<U256> U256::FromBytesLE(std::span<const std::uint8_t> le) {
  U256 r;
  for (std::size_t i = 0; i < le.size(); ++i) {
    if (i >= 32) {
      if (le[i] != 0) return std::nullopt;
      continue;
    }
    r.w[i / 8] |= static_cast<std::uint64_t>(le[i]) << (8 * (i % 8));
  }
  return r;
}

std::array<std::uint8_t, 32> U256::Bytes() const {
  std::array<std::uint8_t, 32> out;
  for (int i = 0; i < 32; ++i) out[31 - i] = static_cast<std::uint8_t>(w[i / 8] >> (8 * (i % 8)));
  return out;
}

int U256::BitLen() const {
  for (int i = 3; i >= 0; --i)
    if (w[i] != 0) return 64 * i + 64 - __builtin_clzll(w[i]);
  return 0;
}

U256 Sub(const U256& a, const U256& b) {
  U256 r;
  std::uint64_t borrow = 0;
  for (int i = 0; i < 4; ++i) {
    // A negative difference wraps in 128 bits and sets bit 64: 0 - 1 gives an all-ones low word
    // and borrow 1.
    const detail::u128 d = static_cast<detail::u128>(a.w[i]) - b.w[i] - borrow;
    r.w[i] = static_cast<std::uint64_t>(d);
    borrow = static_cast<std::uint64_t>((d >> 64) & 1);
  }
  return r;
}

std::optional<Modulus> Modulus::New(const U256& m) {
  if ((m.w[0] & 1) == 0 || m < U256::FromUint64(3)) return std::nullopt;
  Modulus mod;
  mod.m_ = m;
  // Newton's iteration for m^-1 modulo 2^64 (m*m = 1 modulo 8 gives the first 3 bits).
  std::uint64_t inv = m.w[0];
  // Each pass doubles the correct low bits: 3, 6, 12, 24, 48, then 96, which covers the 64 needed.
  for (int i = 0; i < 5; ++i) inv *= 2 - m.w[0] * inv;
  mod.n0_ = 0 - inv;
  // 2^256 and 2^512 modulo m by doubling 1.
  U256 x = U256::FromUint64(1);
  for (int i = 1; i <= 512; ++i) {
    x = mod.Add(x, x);
    if (i == 256) mod.one_ = x;
  }
  mod.r2_ = x;
  return mod;
}

U256 Modulus::Pow(const U256& a, const U256& e) const {
  std::array<U256, 16> t;  // a^0 .. a^15
  t[0] = one_;
  for (int i = 1; i < 16; ++i) t[i] = Mul(t[i - 1], a);
  U256 r = one_;
  bool started = false;
  for (int i = 63; i >= 0; --i) {
    // Squarings are skipped until the first non-zero nibble, as they would only square one. A zero
    // exponent therefore returns one_.
    if (started)
      for (int k = 0; k < 4; ++k) r = Sqr(r);
    const unsigned nib = static_cast<unsigned>((e.w[i / 16] >> (4 * (i % 16))) & 15);
    if (nib != 0) {
      r = started ? Mul(r, t[nib]) : t[nib];
      started = true;
    }
  }
  return r;
}

// The qualified name selects plain subtraction over the member Sub. New guarantees m >= 3, so m -
// 2 cannot wrap.
U256 Modulus::Inv(const U256& a) const { return Pow(a, uzdst10922009a2::Sub(m_, U256::FromUint64(2))); }

}  // namespace orvane::common::lib::crypto::uzdst::signature::uzdst10922009a2
