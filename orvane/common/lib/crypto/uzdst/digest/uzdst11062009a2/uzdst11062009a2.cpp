#include "orvane/common/lib/crypto/uzdst/digest/uzdst11062009a2/uzdst11062009a2.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace orvane::common::lib::crypto::uzdst::digest::uzdst11062009a2 {
namespace {

using engine::gost28147::Table;
using Words = std::array<std::uint64_t, 4>;

// The constant C3 of the key schedule (C2 and C4 are zero), least significant word first.
constexpr Words kC3 = {0xff00ff00ff00ff00ull, 0x00ff00ff00ff00ffull, 0xff0000ff00ffff00ull, 0xff00ffff000000ffull};

Words Load(const std::uint8_t* p) {
  Words w;
  for (int i = 0; i < 4; ++i) {
    std::uint64_t v = 0;
    for (int j = 7; j >= 0; --j) v = v << 8 | p[8 * i + j];
    w[i] = v;
  }
  return w;
}

void AddTo(Words& acc, const Words& m) {
  unsigned __int128 carry = 0;
  for (int i = 0; i < 4; ++i) {
    carry += static_cast<unsigned __int128>(acc[i]) + m[i];
    acc[i] = static_cast<std::uint64_t>(carry);
    carry >>= 64;
  }
}

// Transformation A: (y4, y3, y2, y1) -> (y1 ^ y2, y4, y3, y2), y1 the least significant word.
Words A(const Words& y) { return {y[1], y[2], y[3], y[0] ^ y[1]}; }

// Transformation P followed by the split into subkeys: subkey k is made of byte k of each word.
std::array<std::uint32_t, 8> PKeys(const Words& w) {
  std::array<std::uint32_t, 8> x;
  for (int k = 0; k < 8; ++k) {
    const int s = 8 * k;
    x[k] = static_cast<std::uint32_t>((w[0] >> s) & 0xff) | static_cast<std::uint32_t>((w[1] >> s) & 0xff) << 8 |
           static_cast<std::uint32_t>((w[2] >> s) & 0xff) << 16 | static_cast<std::uint32_t>((w[3] >> s) & 0xff) << 24;
  }
  return x;
}

// The shift register psi on the 16 sixteen-bit words of a value (word 0 the least significant):
// psi(y15..y0) = (y0 ^ y1 ^ y2 ^ y3 ^ y12 ^ y15, y15, ..., y1). It is linear, so psi^n is a fixed
// matrix: word i of psi^n(y) is the xor of the words y_j whose bit j is set in Masks(n)[i].
constexpr std::array<std::uint16_t, 16> Masks(int n) {
  std::array<std::uint32_t, 16 + 80> w{};  // register contents as masks of the input words
  for (int i = 0; i < 16; ++i) w[i] = 1u << i;
  for (int i = 0; i < n; ++i) w[i + 16] = w[i] ^ w[i + 1] ^ w[i + 2] ^ w[i + 3] ^ w[i + 12] ^ w[i + 15];
  std::array<std::uint16_t, 16> m{};
  for (int i = 0; i < 16; ++i) m[i] = static_cast<std::uint16_t>(w[n + i]);
  return m;
}

// out ^= psi^N(in), unrolled at compile time into plain xors.
template <int N, std::size_t... I>
void XorPsiWords(std::uint16_t* out, const std::uint16_t* in, std::index_sequence<I...>) {
  static constexpr auto kMasks = Masks(N);
  auto word = [in](std::uint16_t mask) {
    std::uint16_t acc = 0;
    ((acc ^= (mask >> I & 1) ? in[I] : 0), ...);
    return acc;
  };
  ((out[I] ^= word(kMasks[I])), ...);
}

template <int N>
void XorPsi(std::uint16_t* out, const std::uint16_t* in) {
  XorPsiWords<N>(out, in, std::make_index_sequence<16>{});
}

void ToHalves(const Words& w, std::uint16_t* out) {
  for (int i = 0; i < 16; ++i) out[i] = static_cast<std::uint16_t>(w[i / 4] >> (16 * (i % 4)));
}

Words FromHalves(const std::uint16_t* in) {
  Words w{};
  for (int i = 0; i < 16; ++i) w[i / 4] |= static_cast<std::uint64_t>(in[i]) << (16 * (i % 4));
  return w;
}

// The four quarters of H enciphered side by side (independent, so their rounds overlap).
Words EncryptQuarters(const Table& t, const std::array<std::array<std::uint32_t, 8>, 4>& k, const Words& h) {
  auto f = [&t](std::uint32_t v) {
    return t[0][v & 0xff] ^ t[1][(v >> 8) & 0xff] ^ t[2][(v >> 16) & 0xff] ^ t[3][v >> 24];
  };
  std::uint32_t a[4], b[4];
  for (int l = 0; l < 4; ++l) {
    a[l] = static_cast<std::uint32_t>(h[l]);
    b[l] = static_cast<std::uint32_t>(h[l] >> 32);
  }
  auto pair = [&](int i, int j) {
#pragma GCC unroll 4
    for (int l = 0; l < 4; ++l) b[l] ^= f(a[l] + k[l][i]);
#pragma GCC unroll 4
    for (int l = 0; l < 4; ++l) a[l] ^= f(b[l] + k[l][j]);
  };
  for (int r = 0; r < 3; ++r) {
    pair(0, 1);
    pair(2, 3);
    pair(4, 5);
    pair(6, 7);
  }
  pair(7, 6);
  pair(5, 4);
  pair(3, 2);
  pair(1, 0);
  Words s;
  for (int l = 0; l < 4; ++l) s[l] = std::uint64_t{b[l]} | std::uint64_t{a[l]} << 32;  // N2, then N1
  return s;
}

// The step function: H' = psi^61(H ^ psi(M ^ psi^12(S))) = psi^61(H) ^ psi^62(M) ^ psi^74(S), S
// the four enciphered quarters of H.
Words Step(const Table& t, const Words& h, const Words& m) {
  Words u = h, v = m;
  std::array<std::array<std::uint32_t, 8>, 4> keys;
  keys[0] = PKeys({u[0] ^ v[0], u[1] ^ v[1], u[2] ^ v[2], u[3] ^ v[3]});
  for (int j = 1; j < 4; ++j) {
    u = A(u);
    if (j == 2)
      for (int i = 0; i < 4; ++i) u[i] ^= kC3[i];
    v = A(A(v));
    keys[j] = PKeys({u[0] ^ v[0], u[1] ^ v[1], u[2] ^ v[2], u[3] ^ v[3]});
  }
  const Words s = EncryptQuarters(t, keys, h);

  std::uint16_t hh[16], mh[16], sh[16], out[16] = {};
  ToHalves(h, hh);
  ToHalves(m, mh);
  ToHalves(s, sh);
  XorPsi<61>(out, hh);
  XorPsi<62>(out, mh);
  XorPsi<74>(out, sh);
  return FromHalves(out);
}

}  // namespace

Hash::Hash(const Sbox& sbox) : table_(engine::gost28147::ExpandSbox(sbox)) {}

Hash New(const Sbox& sbox) { return Hash(sbox); }

void Hash::Reset() {
  bits_ = 0;
  h_ = {};
  sigma_ = {};
  npending_ = 0;
}

void Hash::Absorb(const std::uint8_t* block) {
  const Words m = Load(block);
  AddTo(sigma_, m);
  h_ = Step(table_, h_, m);
  bits_ += 8 * BlockSize;
}

std::size_t Hash::Write(std::span<const std::uint8_t> data) {
  const std::size_t n = data.size();
  const std::uint8_t* p = data.data();
  std::size_t left = n;
  if (npending_ > 0) {
    const std::size_t take = std::min(left, BlockSize - npending_);
    std::memcpy(pending_.data() + npending_, p, take);
    npending_ += take;
    p += take;
    left -= take;
    if (npending_ < BlockSize) return n;
    Absorb(pending_.data());
    npending_ = 0;
  }
  for (; left >= BlockSize; left -= BlockSize, p += BlockSize) Absorb(p);
  if (left > 0) std::memcpy(pending_.data(), p, left);
  npending_ = left;
  return n;
}

std::array<std::uint8_t, Size> Hash::Digest() const {
  Words h = h_, sigma = sigma_;
  std::uint64_t bits = bits_;
  if (npending_ > 0) {
    std::array<std::uint8_t, BlockSize> last{};
    std::memcpy(last.data(), pending_.data(), npending_);
    const Words m = Load(last.data());
    AddTo(sigma, m);
    h = Step(table_, h, m);
    bits += 8 * npending_;
  }
  h = Step(table_, h, Words{bits, 0, 0, 0});
  h = Step(table_, h, sigma);
  std::array<std::uint8_t, Size> out;
  for (int j = 0; j < 32; ++j) out[31 - j] = static_cast<std::uint8_t>(h[j / 8] >> (8 * (j % 8)));
  return out;
}

std::vector<std::uint8_t> Hash::Sum(std::span<const std::uint8_t> in) const {
  std::vector<std::uint8_t> out(in.begin(), in.end());
  const auto d = Digest();
  out.insert(out.end(), d.begin(), d.end());
  return out;
}

}  // namespace orvane::common::lib::crypto::uzdst::digest::uzdst11062009a2
