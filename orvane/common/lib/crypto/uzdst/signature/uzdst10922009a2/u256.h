// Fixed 256-bit unsigned numbers and arithmetic modulo an odd number in Montgomery form: the
// arithmetic under the GOST R 34.10-2001 curves and signatures of this package.
//
// Thread safety: values and `Modulus` objects are immutable after construction and may be
// shared between threads.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <span>

namespace orvane::common::lib::crypto::uzdst::signature::uzdst10922009a2 {

// An unsigned number below 2^256.
struct U256 {
  std::array<std::uint64_t, 4> w{};  // least significant word first

  static U256 FromUint64(std::uint64_t v) { return U256{{v, 0, 0, 0}}; }
  // From big-endian (or little-endian) bytes of any length; absent when the number needs more
  // than 256 bits.
  static std::optional<U256> FromBytes(std::span<const std::uint8_t> be);
  static std::optional<U256> FromBytesLE(std::span<const std::uint8_t> le);
  // 32 bytes, big-endian.
  std::array<std::uint8_t, 32> Bytes() const;

  bool IsZero() const { return (w[0] | w[1] | w[2] | w[3]) == 0; }
  int Bit(int i) const { return static_cast<int>((w[i / 64] >> (i % 64)) & 1); }
  // Number of significant bits (0 for zero).
  int BitLen() const;

  friend bool operator==(const U256& a, const U256& b) = default;
  friend std::strong_ordering operator<=>(const U256& a, const U256& b) {
    for (int i = 3; i >= 0; --i)
      if (a.w[i] != b.w[i]) return a.w[i] <=> b.w[i];
    return std::strong_ordering::equal;
  }
};

// a - b modulo 2^256.
U256 Sub(const U256& a, const U256& b);

// Residues modulo an odd m, 3 <= m < 2^256, kept in Montgomery form x*2^256 mod m. All
// arguments of the residue operations are below m.
class Modulus {
 public:
  // Absent when m is even or below 3.
  static std::optional<Modulus> New(const U256& m);

  const U256& M() const { return m_; }
  const U256& One() const { return one_; }  // 1 in Montgomery form

  // Any number below 2^256 into Montgomery form (reduced modulo m), and back.
  U256 ToMont(const U256& x) const { return Mul(x, r2_); }
  U256 FromMont(const U256& x) const { return Mul(x, U256{{1, 0, 0, 0}}); }
  // x modulo m for any x below 2^256.
  U256 Reduce(const U256& x) const { return FromMont(ToMont(x)); }

  inline U256 Mul(const U256& a, const U256& b) const;
  U256 Sqr(const U256& a) const { return Mul(a, a); }
  inline U256 Add(const U256& a, const U256& b) const;
  inline U256 Sub(const U256& a, const U256& b) const;
  U256 Neg(const U256& a) const { return Sub(U256{}, a); }
  // a^e (a in Montgomery form, e a plain number).
  U256 Pow(const U256& a, const U256& e) const;
  // The inverse for prime m (a^(m-2)); 0 for 0.
  U256 Inv(const U256& a) const;

 private:
  U256 m_;
  std::uint64_t n0_ = 0;  // -m^-1 modulo 2^64
  U256 r2_;               // 2^512 mod m
  U256 one_;              // 2^256 mod m
};

// ---- inline arithmetic ----

namespace detail {
using u128 = unsigned __int128;

// a*b + c + carry: returns the low word, leaves the high word in carry.
// (The additions are spelled out on words: g++ spills 128-bit sums of zero-extended words.)
inline std::uint64_t Mac(std::uint64_t a, std::uint64_t b, std::uint64_t c, std::uint64_t& carry) {
  const u128 p = static_cast<u128>(a) * b;
  std::uint64_t lo = static_cast<std::uint64_t>(p), hi = static_cast<std::uint64_t>(p >> 64);
  lo += c;
  hi += lo < c;
  lo += carry;
  hi += lo < carry;
  carry = hi;
  return lo;
}

// a - b - borrow (borrow 0 or 1): returns the difference word, sets borrow to 0 or 1.
inline std::uint64_t SubBorrow(std::uint64_t a, std::uint64_t b, std::uint64_t& borrow) {
  const std::uint64_t d = a - b - borrow;
  borrow = (a < b) | ((a == b) & borrow);
  return d;
}

// a + b + carry (carry 0 or 1): returns the sum word, sets carry to 0 or 1.
inline std::uint64_t AddWithCarry(std::uint64_t a, std::uint64_t b, std::uint64_t& carry) {
  const std::uint64_t s = a + b + carry;
  carry = (s < a) | ((s == a) & carry);
  return s;
}

// a + b: returns the sum word, sets carry_out to 0 or 1.
inline std::uint64_t AddCarry(std::uint64_t a, std::uint64_t b, std::uint64_t& carry_out) {
  const std::uint64_t s = a + b;
  carry_out = s < a ? 1 : 0;
  return s;
}

// out = t - m when t >= m, else t (t4 the top word of t, at most 1; t < 2m). Branch-free: the
// outcome is data-dependent and would be mispredicted half of the time.
inline void SubIfGreater(std::uint64_t t0, std::uint64_t t1, std::uint64_t t2, std::uint64_t t3, std::uint64_t t4,
                         const U256& m, U256& out) {
  std::uint64_t borrow = 0;
  const std::uint64_t r0 = SubBorrow(t0, m.w[0], borrow);
  const std::uint64_t r1 = SubBorrow(t1, m.w[1], borrow);
  const std::uint64_t r2 = SubBorrow(t2, m.w[2], borrow);
  const std::uint64_t r3 = SubBorrow(t3, m.w[3], borrow);
  const std::uint64_t take = 0 - (t4 | (borrow ^ 1));  // all ones: the difference is the result
  out = U256{{(r0 & take) | (t0 & ~take), (r1 & take) | (t1 & ~take), (r2 & take) | (t2 & ~take),
              (r3 & take) | (t3 & ~take)}};
}

}  // namespace detail

inline U256 Modulus::Mul(const U256& a, const U256& b) const {
  using detail::Mac;
  // Operand scanning with the Montgomery reduction interleaved, one word of b per round.
  std::uint64_t t0 = 0, t1 = 0, t2 = 0, t3 = 0, t4 = 0;
#pragma GCC unroll 4
  for (int i = 0; i < 4; ++i) {
    const std::uint64_t bi = b.w[i];
    std::uint64_t c = 0;
    t0 = Mac(a.w[0], bi, t0, c);
    t1 = Mac(a.w[1], bi, t1, c);
    t2 = Mac(a.w[2], bi, t2, c);
    t3 = Mac(a.w[3], bi, t3, c);
    std::uint64_t t5;
    t4 = detail::AddCarry(t4, c, t5);

    const std::uint64_t u = t0 * n0_;
    c = 0;
    Mac(u, m_.w[0], t0, c);
    t0 = Mac(u, m_.w[1], t1, c);
    t1 = Mac(u, m_.w[2], t2, c);
    t2 = Mac(u, m_.w[3], t3, c);
    std::uint64_t top;
    t3 = detail::AddCarry(t4, c, top);
    t4 = t5 + top;
  }
  U256 r;
  detail::SubIfGreater(t0, t1, t2, t3, t4, m_, r);
  return r;
}

inline U256 Modulus::Add(const U256& a, const U256& b) const {
  using detail::AddWithCarry;
  std::uint64_t c = 0;
  const std::uint64_t s0 = AddWithCarry(a.w[0], b.w[0], c);
  const std::uint64_t s1 = AddWithCarry(a.w[1], b.w[1], c);
  const std::uint64_t s2 = AddWithCarry(a.w[2], b.w[2], c);
  const std::uint64_t s3 = AddWithCarry(a.w[3], b.w[3], c);
  U256 r;
  detail::SubIfGreater(s0, s1, s2, s3, c, m_, r);
  return r;
}

inline U256 Modulus::Sub(const U256& a, const U256& b) const {
  using detail::AddWithCarry;
  using detail::SubBorrow;
  std::uint64_t borrow = 0;
  std::uint64_t r0 = SubBorrow(a.w[0], b.w[0], borrow);
  std::uint64_t r1 = SubBorrow(a.w[1], b.w[1], borrow);
  std::uint64_t r2 = SubBorrow(a.w[2], b.w[2], borrow);
  std::uint64_t r3 = SubBorrow(a.w[3], b.w[3], borrow);
  const std::uint64_t add = 0 - borrow;  // all ones: went below zero, add m back
  std::uint64_t c = 0;
  r0 = AddWithCarry(r0, m_.w[0] & add, c);
  r1 = AddWithCarry(r1, m_.w[1] & add, c);
  r2 = AddWithCarry(r2, m_.w[2] & add, c);
  r3 = AddWithCarry(r3, m_.w[3] & add, c);
  return U256{{r0, r1, r2, r3}};
}

}  // namespace orvane::common::lib::crypto::uzdst::signature::uzdst10922009a2
