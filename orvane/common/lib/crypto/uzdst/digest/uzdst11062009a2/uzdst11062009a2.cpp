#include "orvane/common/lib/crypto/uzdst/digest/uzdst11062009a2/uzdst11062009a2.h"

#include <algorithm>
#include <cstring>

namespace orvane::common::lib::crypto::uzdst::digest::uzdst11062009a2 {
namespace {

using engine::gost28147::EncryptWords;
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

// Runs the shift register psi `n` times over the 16 sixteen-bit words in buf[0..15]; the result
// is buf[n..n+15].
template <int N>
void Psi(std::uint16_t* buf) {
  for (int i = 0; i < N; ++i)
    buf[i + 16] = buf[i] ^ buf[i + 1] ^ buf[i + 2] ^ buf[i + 3] ^ buf[i + 12] ^ buf[i + 15];
}

void ToHalves(const Words& w, std::uint16_t* out) {
  for (int i = 0; i < 16; ++i) out[i] = static_cast<std::uint16_t>(w[i / 4] >> (16 * (i % 4)));
}

Words FromHalves(const std::uint16_t* in) {
  Words w{};
  for (int i = 0; i < 16; ++i) w[i / 4] |= static_cast<std::uint64_t>(in[i]) << (16 * (i % 4));
  return w;
}

// The step function: H' = psi^61(H ^ psi(M ^ psi^12(S))), S the four enciphered quarters of H.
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
  Words s;
  for (int i = 0; i < 4; ++i) {
    std::uint32_t n1 = static_cast<std::uint32_t>(h[i]), n2 = static_cast<std::uint32_t>(h[i] >> 32);
    EncryptWords(t, keys[i], n1, n2);
    s[i] = std::uint64_t{n1} | std::uint64_t{n2} << 32;
  }

  std::uint16_t buf[16 + 61];
  std::uint16_t mh[16], hh[16];
  ToHalves(m, mh);
  ToHalves(h, hh);
  ToHalves(s, buf);
  Psi<12>(buf);
  for (int i = 0; i < 16; ++i) buf[i] = buf[i + 12] ^ mh[i];
  Psi<1>(buf);
  for (int i = 0; i < 16; ++i) buf[i] = buf[i + 1] ^ hh[i];
  Psi<61>(buf);
  return FromHalves(buf + 61);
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
