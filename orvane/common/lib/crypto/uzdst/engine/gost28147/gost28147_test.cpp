/*
 * Tests the block cipher against stored vectors, against libgcrypt through GcryptEcb, and against
 * its own single-block calls. The Ecb helper builds a cipher for one call and runs a whole buffer
 * in either direction. The remaining cases cover independence of blocks, in-place use and buffers
 * of unequal length.
 */
#include "orvane/common/lib/crypto/uzdst/engine/gost28147/gost28147.h"

#include <gtest/gtest.h>

#include <random>

#include "orvane/common/lib/crypto/uzdst/digest/uzdst11062009a2/uzdst11062009a2.h"
#include "orvane/common/lib/crypto/uzdst/testing/gcrypt_oracle.h"
#include "orvane/common/lib/crypto/uzdst/testing/vectors.h"

namespace orvane::common::lib::crypto::uzdst::engine::gost28147 {
namespace {

using Bytes = std::vector<std::uint8_t>;
namespace t = ::orvane::common::lib::crypto::uzdst::testing;
const Sbox& kSbox = digest::uzdst11062009a2::SboxCryptoPro;

// The key must hold at least 32 bytes, since the fixed-size span is made from its pointer without
// a length check. The local cipher outlives the temporary encrypter or decrypter that points to
// it.
Bytes Ecb(const Bytes& key, const Bytes& data, bool encrypt) {
  const Cipher c = NewCipher(std::span<const std::uint8_t, 32>(key.data(), 32), kSbox);
  Bytes out(data.size());
  if (encrypt) c.NewECBEncrypter().CryptBlocks(out, data);
  else c.NewECBDecrypter().CryptBlocks(out, data);
  return out;
}

TEST(Gost28147Vectors, DataFileTableMatchesBuiltInSbox) {
  const auto recs = t::VectorGroup("sbox id-GostR3411-94-CryptoProParamSet");
  ASSERT_EQ(recs.size(), 1u);
  for (int row = 0; row < 8; ++row) {
    std::string want;
    // Rebuilds the row as text, one hex digit per entry with single spaces between, to match the
    // record's format.
    for (int i = 0; i < 16; ++i) want += (i ? " " : "") + std::string(1, "0123456789abcdef"[kSbox[row][i]]);
    EXPECT_EQ(recs[0].Get("row" + std::to_string(row)), want) << row;
  }
}

TEST(Gost28147Vectors, EcbVectorsAgreeWithFileAndLibgcrypt) {
  const auto recs = t::VectorGroup("gost28147-89-ecb sbox=id-GostR3411-94-CryptoProParamSet");
  ASSERT_EQ(recs.size(), 6u);
  for (const auto& r : recs) {
    const Bytes key = t::Unhex(r.Get("key")), plain = t::Unhex(r.Get("plain")), cipher = t::Unhex(r.Get("cipher"));
    EXPECT_EQ(t::Hex(Ecb(key, plain, true)), r.Get("cipher")) << r.Get("key");
    EXPECT_EQ(Ecb(key, cipher, false), plain);
    // Checking the oracle against the file as well ties the three sources together, so a mismatch
    // shows which one disagrees.
    EXPECT_EQ(t::GcryptEcb(key, plain, true), cipher);
  }
}

TEST(Gost28147Blocks, RandomKeysAndDataAgreeWithLibgcrypt) {
  // The fixed seed makes a failing round repeatable.
  std::mt19937_64 rng(7);
  auto random = [&](std::size_t n) {
    Bytes b(n);
    for (auto& c : b) c = static_cast<std::uint8_t>(rng());
    return b;
  };
  for (int i = 0; i < 50; ++i) {
    // The length cycles through 1 to 9 blocks, that is 8 to 72 bytes.
    const Bytes key = random(32), data = random(8 * (1 + i % 9));
    const Bytes enc = Ecb(key, data, true);
    ASSERT_EQ(enc, t::GcryptEcb(key, data, true));
    ASSERT_EQ(Ecb(key, enc, false), data);
  }
}

TEST(Gost28147Blocks, EcbIsBlockByBlockAndSingleBlockCallsAgree) {
  const Bytes key = t::Unhex("0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20");
  const Cipher c = NewCipher(std::span<const std::uint8_t, 32>(key.data(), 32), kSbox);
  // Two identical 8-byte halves: without chaining their ciphertexts must be equal too.
  Bytes data = t::Unhex("01020304050607080102030405060708");
  Bytes ecb(16), one(16);
  c.NewECBEncrypter().CryptBlocks(ecb, data);
  c.Encrypt(std::span<std::uint8_t, 8>(one.data(), 8), std::span<const std::uint8_t, 8>(data.data(), 8));
  c.Encrypt(std::span<std::uint8_t, 8>(one.data() + 8, 8), std::span<const std::uint8_t, 8>(data.data() + 8, 8));
  EXPECT_EQ(ecb, one);
  EXPECT_TRUE(std::equal(ecb.begin(), ecb.begin() + 8, ecb.begin() + 8));  // no chaining
  // In place, and decryption restores.
  c.Decrypt(std::span<std::uint8_t, 8>(one.data(), 8), std::span<const std::uint8_t, 8>(one.data(), 8));
  EXPECT_TRUE(std::equal(one.begin(), one.begin() + 8, data.begin()));
  // Only whole blocks that fit in both spans are touched.
  Bytes small(12, 0xee);
  // The 16-byte source holds two blocks but the 12-byte target only one, so the last 4 bytes must
  // keep their 0xee filling.
  c.NewECBEncrypter().CryptBlocks(small, data);
  EXPECT_TRUE(std::equal(small.begin(), small.begin() + 8, ecb.begin()));
  EXPECT_EQ(Bytes(small.begin() + 8, small.end()), Bytes(4, 0xee));
}

}  // namespace
}  // namespace orvane::common::lib::crypto::uzdst::engine::gost28147
