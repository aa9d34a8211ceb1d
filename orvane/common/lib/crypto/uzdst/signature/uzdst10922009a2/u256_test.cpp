/*
 * Compares the fixed-width modular arithmetic with OpenSSL's BIGNUM functions over several moduli,
 * and checks the byte conversions on small hand-made numbers. Bn carries values across as 32
 * big-endian bytes in both directions. In the modular test operands go into Montgomery form,
 * through one operation and back before the comparison, so a wrong conversion fails as well.
 */
#include "orvane/common/lib/crypto/uzdst/signature/uzdst10922009a2/u256.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <random>
#include <vector>

namespace orvane::common::lib::crypto::uzdst::signature::uzdst10922009a2 {
namespace {

// OpenSSL's big numbers as the oracle for the fixed-width arithmetic.
class Bn {
 public:
  explicit Bn(const U256& v) : b_(BN_new()) {
    const auto bytes = v.Bytes();
    BN_bin2bn(bytes.data(), 32, b_);
  }
  Bn() : b_(BN_new()) {}
  ~Bn() { BN_free(b_); }
  // The object owns its BIGNUM; a copied pointer would be freed twice.
  Bn(const Bn&) = delete;
  Bn& operator=(const Bn&) = delete;
  BIGNUM* get() const { return b_; }
  U256 Num() const {
    std::array<std::uint8_t, 32> out{};
    // Padding to 32 bytes keeps small results aligned, since BN_bn2bin would drop their leading
    // zeros.
    BN_bn2binpad(b_, out.data(), 32);
    return *U256::FromBytes(out);
  }

 private:
  BIGNUM* b_;
};

// Reads two digits at a time, so a single leftover digit at the end is ignored. The value must fit
// 256 bits, because the result is dereferenced unchecked.
U256 FromHex(const char* h) {
  std::vector<std::uint8_t> b;
  for (int i = 0; h[i] && h[i + 1]; i += 2) b.push_back(static_cast<std::uint8_t>(std::stoul(std::string(h + i, 2), nullptr, 16)));
  return *U256::FromBytes(b);
}

TEST(Uzdst10922009a2Arithmetic, ModularOperationsAgreeWithOpenSSL) {
  BN_CTX* ctx = BN_CTX_new();
  std::mt19937_64 rng(13);
  const U256 moduli[] = {
      FromHex("8000000000000000000000000000000000000000000000000000000000000431"),  // 2^255 + 1073
      FromHex("9b9f605f5a858107ab1ec85e6b41c8aacf846e86789051d37998f7b9022d759b"),
      FromHex("9b9f605f5a858107ab1ec85e6b41c8aa582ca3511eddfb74f02f3a6598980bb9"),
      FromHex("ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff43"),  // near 2^256
      FromHex("0000000000000000000000000000000000000000000000000000000000000007"),  // tiny
  };
  for (const U256& m : moduli) {
    const auto mod = Modulus::New(m);
    ASSERT_TRUE(mod.has_value());
    const Bn bm(m);
    // The edge residues 0, 1, m-1 and m-2 come first, where carries and the final subtraction of m
    // are most likely to go wrong.
    std::vector<U256> values = {U256{}, U256::FromUint64(1), Sub(m, U256::FromUint64(1)), Sub(m, U256::FromUint64(2))};
    for (int i = 0; i < 60; ++i) {
      U256 v{{rng(), rng(), rng(), rng()}};
      values.push_back(v);  // any width: for Reduce
    }
    values.push_back(Sub(U256{}, U256::FromUint64(1)));  // 2^256 - 1
    for (std::size_t i = 0; i < values.size(); ++i) {
      // With 65 values and a step of 7, which shares no factor with 65, y takes each value once.
      // For i = 10 the index is 73 % 65 = 8.
      const U256 x = values[i], y = values[(i * 7 + 3) % values.size()];
      const Bn bx(x), by(y);
      Bn want;
      BN_nnmod(want.get(), bx.get(), bm.get(), ctx);
      // x may exceed m here, so this checks reduction of full-width input; for m = 7 nearly every
      // random value does.
      ASSERT_EQ(mod->Reduce(x), want.Num());
      const U256 xr = want.Num();
      Bn yr;
      BN_nnmod(yr.get(), by.get(), bm.get(), ctx);
      const U256 xm = mod->ToMont(x), ym = mod->ToMont(y);
      Bn r;
      BN_mod_mul(r.get(), want.get(), yr.get(), bm.get(), ctx);
      ASSERT_EQ(mod->FromMont(mod->Mul(xm, ym)), r.Num());
      BN_mod_add(r.get(), want.get(), yr.get(), bm.get(), ctx);
      ASSERT_EQ(mod->FromMont(mod->Add(xm, ym)), r.Num());
      BN_mod_sub(r.get(), want.get(), yr.get(), bm.get(), ctx);
      ASSERT_EQ(mod->FromMont(mod->Sub(xm, ym)), r.Num());
      // Inv uses the power m-2, which gives an inverse only for prime m, and zero has none.
      if (!xr.IsZero() && BN_check_prime(bm.get(), ctx, nullptr) == 1) {
        BN_mod_inverse(r.get(), want.get(), bm.get(), ctx);
        ASSERT_EQ(mod->FromMont(mod->Inv(xm)), r.Num());
      }
    }
  }
  // 8 is refused for being even, 1 for being below 3.
  EXPECT_FALSE(Modulus::New(U256::FromUint64(8)).has_value());
  EXPECT_FALSE(Modulus::New(U256::FromUint64(1)).has_value());
  BN_CTX_free(ctx);
}

TEST(Uzdst10922009a2Arithmetic, ByteForms) {
  const std::vector<std::uint8_t> be = {0, 0, 1, 2, 3};
  EXPECT_EQ(*U256::FromBytes(be), U256::FromUint64(0x010203));
  // Read from the low end, the bytes 0, 0, 1, 2, 3 weigh 1 * 256^2 + 2 * 256^3 + 3 * 256^4.
  EXPECT_EQ(*U256::FromBytesLE(be), U256::FromUint64(0x0302010000ull));
  std::vector<std::uint8_t> wide(33, 0);
  // A leading 1 before 32 zero bytes is 2^256, the smallest number that does not fit.
  wide[0] = 1;
  EXPECT_FALSE(U256::FromBytes(wide).has_value());
  EXPECT_FALSE(U256::FromBytesLE(std::vector<std::uint8_t>(40, 1)).has_value());
  EXPECT_EQ(U256::FromUint64(0x0102).Bytes()[30], 1);
  EXPECT_EQ(U256::FromUint64(5).BitLen(), 3);
  EXPECT_LT(U256::FromUint64(5), (U256{{0, 1, 0, 0}}));
}

}  // namespace
}  // namespace orvane::common::lib::crypto::uzdst::signature::uzdst10922009a2
