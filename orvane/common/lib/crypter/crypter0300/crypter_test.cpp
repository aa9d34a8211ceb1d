/*
 * Exercises the receipt body cipher and the drive signature verifier, with libgcrypt as an
 * independent reference for both. The cipher tests call Encrypt and Decrypt on generated byte runs
 * and cover key fitting, block independence, empty data and refused lengths. The verifier tests
 * share a fixture that derives a private key, builds the verifier from its public half, and signs
 * digests so that good, mismatched and malformed signatures can be told apart.
 */
#include "orvane/common/lib/crypter/crypter0300/crypter.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <algorithm>
#include <random>

#include "orvane/common/lib/crypter/crypter0300/uzdst_verifier.h"
#include "orvane/common/lib/crypto/uzdst/testing/gcrypt_oracle.h"

namespace orvane::common::lib::crypter::crypter0300 {
namespace {

using Bytes = std::vector<std::uint8_t>;
namespace t = ::orvane::common::lib::crypto::uzdst::testing;
namespace sig = ::orvane::common::lib::crypto::uzdst::signature::uzdst10922009a2;

// Returns n consecutive byte values beginning at start, wrapping past 255; Seq(3, 0x41) gives 41
// 42 43 in hex.
Bytes Seq(std::size_t n, std::uint8_t start) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(start + i);
  return b;
}

TEST(Crypter0300Body, KeyIsPaddedOrCutTo32Bytes) {
  const Bytes body = Seq(64, 0x30);
  const Bytes k16 = Seq(16, 1), k40 = Seq(40, 1);
  Bytes k16pad = k16;
  k16pad.resize(32, 0);
  const Bytes k40cut(k40.begin(), k40.begin() + 32);
  EXPECT_EQ(*Encrypt(k16, body), *Encrypt(k16pad, body));
  EXPECT_EQ(*Encrypt(k40, body), *Encrypt(k40cut, body));
  EXPECT_EQ(*Encrypt({}, body), *Encrypt(Bytes(32, 0), body));
  // Both keys begin with bytes 1 to 16, so the results can differ only if key bytes 17 to 32 take
  // part as well.
  EXPECT_NE(*Encrypt(k16, body), *Encrypt(k40, body));
  // The cipher is GOST 28147-89 ECB with the CryptoPro hash S-box, as libgcrypt computes it.
  EXPECT_EQ(*Encrypt(k40, body), t::GcryptEcb(k40cut, body, true));
  // The body was never enciphered, but in this mode any whole number of 8-byte blocks can be
  // deciphered, so the two implementations remain comparable.
  EXPECT_EQ(*Decrypt(k16, body), t::GcryptEcb(k16pad, body, false));
}

TEST(Crypter0300Body, RoundTripNoChainingAndEmptyData) {
  Bytes body = Seq(37, 0x41);
  body.resize(40, 0);  // zero-padded to a multiple of 8, as the receipt codec does
  const Bytes key = Seq(32, 9);
  const Bytes enc = *Encrypt(key, body);
  ASSERT_EQ(enc.size(), body.size());
  EXPECT_NE(enc, body);
  EXPECT_EQ(*Decrypt(key, enc), body);

  // Two equal 8-byte blocks: with chaining or a position-dependent step the second half of the
  // result would differ from the first.
  const Bytes twice = {1, 2, 3, 4, 5, 6, 7, 8, 1, 2, 3, 4, 5, 6, 7, 8};
  const Bytes e2 = *Encrypt(key, twice);
  EXPECT_TRUE(std::equal(e2.begin(), e2.begin() + 8, e2.begin() + 8));

  EXPECT_TRUE(Encrypt(key, {})->empty());
  EXPECT_TRUE(Decrypt(key, {})->empty());
}

TEST(Crypter0300Body, SizeNotAMultipleOfEightIsRefused) {
  // Encrypt and Decrypt have the same signature, so one loop covers both. 20 bytes are two blocks
  // and 4 bytes over.
  for (auto* fn : {&Encrypt, &Decrypt}) {
    const auto r = (*fn)(Seq(32, 0), Bytes(20, 1));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(errors::Is(r.error(), ErrIllegalDataFormat));
    EXPECT_EQ(r.error().Text(), "illegal data format");
    // The error's text remains that of the factory, while the sizes go into a single call log
    // entry.
    ASSERT_EQ(r.error()->CallLog.size(), 1u);
    EXPECT_EQ(r.error()->CallLog[0].Message, "bad data size 20, it should be divisible by 8");
  }
}

class Crypter0300Verifier : public ::testing::Test {
 protected:
  void SetUp() override {
    curve_ = *sig::NewCurveFromParams(sig::CryptoProCParamSet());
    d_be_ = Seq(32, 0x11);
    // The key bytes go in reversed here, whereas GcryptSign receives d_be_ as it stands. Both must
    // denote the same scalar, or libgcrypt's signature would not verify under this public key.
    priv_ = *sig::NewPrivateKey(curve_, 32, Bytes(d_be_.rbegin(), d_be_.rend()));
    // Built in place because the verifier has no default constructor and its const key member
    // rules out assignment.
    verifier_.emplace(*priv_->PublicKey());
  }
  static Bytes ReversedSha256(const Bytes& m) {
    Bytes d(32);
    SHA256(m.data(), m.size(), d.data());
    std::reverse(d.begin(), d.end());
    return d;
  }
  // Signs a digest exactly as given, so a test can pass a reversed or an unreversed one. The
  // generator is seeded anew on each call, which keeps runs repeatable.
  Bytes Sign(const Bytes& digest) {
    std::mt19937_64 rng(4);
    return *priv_->SignDigest(digest, [&rng](std::span<std::uint8_t> out) -> errors::Result<void> {
      for (auto& c : out) c = static_cast<std::uint8_t>(rng());
      return {};
    });
  }

  sig::CurvePtr curve_;
  Bytes d_be_;
  std::optional<sig::PrivateKey> priv_;
  std::optional<UzdstSignatureVerifier> verifier_;
};

TEST_F(Crypter0300Verifier, ChecksTheReversedSha256OfTheMessage) {
  const Bytes msg = Seq(95, 3);
  const SignatureVerifier& v = *verifier_;
  EXPECT_EQ(v.Raw(), priv_->PublicKey()->Raw());

  EXPECT_EQ(v.VerifyMessage(msg, Sign(ReversedSha256(msg))), true);
  // libgcrypt's signature over the same digest verifies too.
  EXPECT_EQ(v.VerifyMessage(msg, t::GcryptSign(t::GcryptCurveCryptoProC, d_be_, ReversedSha256(msg))), true);

  // The digest as computed, not reversed, is not what is checked.
  Bytes plain(32);
  SHA256(msg.data(), msg.size(), plain.data());
  EXPECT_EQ(v.VerifyMessage(msg, Sign(plain)), false);
  // A correct signature of another message: false, no error.
  EXPECT_EQ(v.VerifyMessage(Seq(95, 4), Sign(ReversedSha256(msg))), false);

  // One byte short of the 64 that s and r take: this must come back as an error, not as a false
  // verdict.
  const auto bad = v.VerifyMessage(msg, Bytes(63, 1));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "Invalid signature length");
}

}  // namespace
}  // namespace orvane::common::lib::crypter::crypter0300
