/*
 * Checks the applet's crypto against results computed another way: points from an OpenSSL curve,
 * digests and AES from OpenSSL, and fiscal signs and acknowledgement frames from the operator-side
 * codec. Tests that need a whole crypto object build a `Rig`, and those that depend on the shared
 * point then call `Init`, because `EcdhKey` and `FiscalSignSeed` stay zero until it succeeds. The
 * operator's side is played by multiplying its private key with the drive's public key, which must
 * give the same shared point. Memory budgets and scratch are process-wide, so the tests rely on
 * one `Rig` being alive at a time.
 */
#include "orvane/fiscal-drive-emulator/applet/applet0400/crypto/crypto.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <numeric>

#include "orvane/common/lib/bcd/bcd.h"
#include "orvane/common/lib/bcd/packed_time.h"
#include "orvane/common/lib/codec/ack_frame.h"
#include "orvane/common/lib/codec/fiscal_sign.h"
#include "orvane/common/lib/testkeys/openssl_curve_test.h"
#include "orvane/common/lib/testkeys/testkeys.h"
#include "orvane/fiscal-drive-emulator/applet/applet0400/records/records.h"
#include "orvane/fiscal-drive-emulator/applet/applet0400/settings/settings.h"
#include "orvane/fiscal-drive-emulator/mem/mem.h"

namespace orvane::fiscal_drive_emulator::applet::applet0400::crypto {
namespace {

using javacard::lang::Failure;
using records::Receipt;
namespace testkeys = ::orvane::common::lib::testkeys;

Bytes Of(std::span<const std::uint8_t> s) { return Bytes(s.begin(), s.end()); }

// Digests `a` followed by `b` as one message, which matches the prefix form of `SecretHash` when
// `a` is the shared point.
Bytes Sha256(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b = {}) {
  Bytes in = Of(a);
  in.insert(in.end(), b.begin(), b.end());
  Bytes out(32);
  SHA256(in.data(), in.size(), out.data());
  return out;
}

// One-shot ECB through OpenSSL. Padding is switched off, so `in` must be a multiple of 16 bytes
// and the output has the same length; the 16 spare bytes only give the update call room before the
// final resize.
Bytes AesEcb(std::span<const std::uint8_t> key, std::span<const std::uint8_t> in, bool encrypt) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes out(in.size() + 16);
  int n = 0, fin = 0;
  EVP_CipherInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key.data(), nullptr, encrypt ? 1 : 0);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
  EVP_CipherFinal_ex(ctx, out.data() + n, &fin);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(n + fin);
  return out;
}

// The objects an applet hands to its test crypto, and the started crypto.
struct Rig {
  // `c` keeps using these objects after it is built, so they live beside it and are declared
  // before it; members are destroyed in reverse order, so they also outlast it.
  std::unique_ptr<MessageDigest> md = javacard::security::NewSHA256();
  std::unique_ptr<AESKey> aesk = javacard::security::NewAESKey(16);
  std::unique_ptr<javacardx::crypto::Cipher> cip = javacardx::crypto::NewAESCipher();
  std::unique_ptr<RandomData> rd = javacard::security::NewRandomData(javacard::security::ALG_SECURE_RANDOM);
  RandomNumberGenerator rng;
  ConstantNumberGenerator cng;
  Bytes work1 = Bytes(256, 0), work2 = Bytes(256, 0), scratch = Bytes(320, 0);
  TestCrypto c;

  explicit Rig(const TestKeys& keys = DefaultTestKeys()) {
    // The budgets are reset before the crypto object is built, so the NVM left afterwards reflects
    // just the keys charged by `NewTestCrypto`.
    mem::Reset(4096, 4096);
    rng.Init(*rd);
    SetScratch(scratch, 0);
    c = NewTestCrypto(*md, *aesk, *cip, rng, cng, keys);
  }
  // The shared scratch refers to this object's `scratch` array, so it has to go back to the
  // module's own area before that array is freed.
  ~Rig() { SetScratch({}, 0); }
};

TEST(CryptoCrossings, PrivateKeyAndPointOrders) {
  auto curve = gost::NewCurveFromParams(gost::TestParamSet());
  ASSERT_TRUE(curve.has_value());
  // Private key: big-endian inside the card, least significant first in the key object.
  const Bytes be = Of(testkeys::DrivePrivateKey);
  // Reading the key back as big-endian bytes shows that the reversal was the right one; an
  // unreversed key would load as a different number.
  auto key = gost::NewPrivateKey(*curve, 32, ReversedKey(be));
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(Of(key->GetKey().Bytes()), be);
  // Point: X then Y big-endian inside the card, X then Y little-endian as the raw key form.
  const Bytes point = Of(testkeys::OperatorPublicKey);
  auto pub = gost::NewPublicKey(*curve, 32, PointToRaw(point));
  ASSERT_TRUE(pub.has_value());
  EXPECT_EQ(Of(pub->GetX().Bytes()), Bytes(point.begin(), point.begin() + 32));
  EXPECT_EQ(Of(pub->GetY().Bytes()), Bytes(point.begin() + 32, point.end()));
  EXPECT_EQ(pub->Raw(), PointToRaw(point));
  // Swapping the halves and reversing 64 bytes twice restores the input, so the same function
  // serves both directions.
  EXPECT_EQ(PointToRaw(PointToRaw(point)), point);
}

TEST(CryptoCurve, ScalarMultiplyMatchesOpenSSLAndKeepsLeadingZeros) {
  testkeys::OpenSSLCurve oracle;
  TCurve curve = NewTCurve();
  const auto& params = curve.GetCurveParams();
  Bytes g = Of(params.X);
  // The base point's coordinates are left-padded to 32 bytes each. Y is padded on its own before
  // being appended, otherwise its missing zeros would shift it out of bytes 32..63.
  g.insert(g.begin(), 32 - g.size(), 0);
  Bytes gy = Of(params.Y);
  gy.insert(gy.begin(), 32 - gy.size(), 0);
  g.insert(g.end(), gy.begin(), gy.end());
  int leadingZero = 0;
  // Starts at 2 because a scalar of 1 raises. The scalar is big-endian, so k = 300 puts 0x01 in
  // byte 30 and 0x2C in byte 31. The loop runs until two products have a coordinate starting with
  // a zero byte, the case where a dropped leading zero would shift the output.
  for (int k = 2; k < 2000 && leadingZero < 2; k++) {
    Bytes scalar(32, 0);
    scalar[30] = static_cast<std::uint8_t>(k >> 8);
    scalar[31] = static_cast<std::uint8_t>(k);
    // The 0xEE filler makes a leading zero that was never written visible; a zeroed buffer would
    // hide it. Writing at offset 3 fills bytes 3..66.
    Bytes out(70, 0xEE);
    ASSERT_EQ(curve.ECScalarMultiply(scalar, 0, 32, g, 0, 64, out, 3), 64);
    const Bytes want = oracle.Mul(scalar);
    ASSERT_EQ(Bytes(out.begin() + 3, out.begin() + 67), want) << k;
    if (want[0] == 0 || want[32] == 0) leadingZero++;
  }
  // Guards the test itself: without at least one such point the leading-zero case would have gone
  // unchecked.
  EXPECT_GT(leadingZero, 0);
  Bytes small(10, 0);
  Bytes scalar(32, 0);
  scalar[31] = 5;
  EXPECT_EQ(curve.ECScalarMultiply(scalar, 0, 32, g, 0, 64, small, 0), 10);  // as much as fits
}

TEST(CryptoCurve, ScalarMultiplyFailuresAreRaised) {
  TCurve curve;
  const Bytes point = Of(testkeys::OperatorPublicKey);
  Bytes out(64);
  Bytes zero(32, 0), one(32, 0);
  one[31] = 1;
  EXPECT_THROW(curve.ECScalarMultiply(zero, 0, 32, point, 0, 64, out, 0), Failure);
  // Caught by hand instead of with `EXPECT_THROW` because the failure text is part of what is
  // checked.
  try {
    curve.ECScalarMultiply(one, 0, 32, point, 0, 64, out, 0);
    ADD_FAILURE() << "scalar 1 accepted";
  } catch (const Failure& e) {
    EXPECT_EQ(e.Text(), "Bad degree value");
  }
  Bytes two(32, 0);
  two[31] = 2;
  // The span holds a full 64-byte point, so it is the stated length of 63 that must be refused.
  EXPECT_THROW(curve.ECScalarMultiply(two, 0, 32, point, 0, 63, out, 0), Failure);
}

TEST(CryptoTestCrypto, SelfCheckDerivesTheOperatorsSharedPoint) {
  Rig r;
  // The three keys take 32 + 64 + 64 = 160 bytes.
  EXPECT_EQ(mem::NVM().Size(), 4096 - 160);
  ASSERT_TRUE(r.c.Init(r.work1, r.work2));
  testkeys::OpenSSLCurve oracle;
  // The operator's private key times the drive's public key equals the drive's private key times
  // the operator's public key, so this reaches `EcdhKey` without using the drive's private key.
  const Bytes operatorSide = oracle.Mul(testkeys::OperatorPrivateKey, testkeys::DrivePublicKey);
  EXPECT_EQ(r.c.EcdhKey, operatorSide);
  EXPECT_EQ(r.c.FiscalSignSeed, Sha256(operatorSide));
  // `Init` leaves the replayed key pair in `work1`: the private key in bytes 0..31 and the derived
  // public key in bytes 32..95.
  EXPECT_EQ(Bytes(r.work1.begin(), r.work1.begin() + 32), Of(testkeys::DrivePrivateKey));
  EXPECT_EQ(Bytes(r.work1.begin() + 32, r.work1.begin() + 96), Of(testkeys::DrivePublicKey));
  EXPECT_EQ(Of(r.c.GetPublicKey()), Of(testkeys::DrivePublicKey));
}

TEST(CryptoTestCrypto, ForeignPublicKeyFailsTheSelfCheck) {
  TestKeys keys = DefaultTestKeys();
  // A valid point that does not belong to the drive's private key, so the failure comes from the
  // comparison with the derived key and not from a malformed point.
  keys.PublicKey = Of(testkeys::OperatorPublicKey);
  Rig r(keys);
  EXPECT_FALSE(r.c.Init(r.work1, r.work2));
  EXPECT_EQ(r.c.EcdhKey, Bytes(64, 0));
  EXPECT_EQ(r.c.FiscalSignSeed, Bytes(32, 0));
}

TEST(CryptoTestCrypto, KeysAreChargedToTheNVMBudget) {
  Rig r;
  // One byte short of the 160 the keys need. This has to follow the `Rig`, whose constructor sets
  // the budget to 4096.
  mem::Reset(159, 4096);
  EXPECT_THROW(NewTestCrypto(*r.md, *r.aesk, *r.cip, r.rng, r.cng), Failure);
}

TEST(CryptoGenerators, ConstantGeneratorReplaysCyclically) {
  ConstantNumberGenerator cng;
  Bytes src(40);
  // The source holds 1..40, so `Init` from offset 4 keeps 5..36. A request for 40 bytes gives
  // 5..36 and then wraps to 5..12; the next three bytes are 13, 14, 15.
  std::iota(src.begin(), src.end(), 1);
  cng.Init(src, 4, 0);
  Bytes out(40);
  EXPECT_EQ(cng.NextBytes(out, 0, 40), 40);
  Bytes want(src.begin() + 4, src.begin() + 36);
  want.insert(want.end(), src.begin() + 4, src.begin() + 12);
  EXPECT_EQ(out, want);
  Bytes more(3);
  cng.NextBytes(more, 0, 3);  // continues where the last request stopped
  EXPECT_EQ(more, Bytes(src.begin() + 12, src.begin() + 15));
  // From offset 9 only 31 of the 40 bytes remain, one fewer than the generator needs.
  EXPECT_THROW(cng.Init(src, 9, 0), Failure);
}

TEST(CryptoSign, SignaturesDifferAndVerifyOverTheReversedDigest) {
  Rig r;
  ASSERT_TRUE(r.c.Init(r.work1, r.work2));
  // Data signed in place with the signature right behind it.
  Bytes area(256, 0);
  // The data fills bytes 10..93 and the signature bytes 94..157, so a signature written one byte
  // early would damage the data and show in the comparison below.
  for (int i = 0; i < 84; i++) area[10 + i] = static_cast<std::uint8_t>(i * 7);
  const Bytes data(area.begin() + 10, area.begin() + 94);
  r.c.Sign(area, 10, 84, area, 94);
  const Bytes sig1(area.begin() + 94, area.begin() + 158);
  r.c.Sign(area, 10, 84, area, 94);
  const Bytes sig2(area.begin() + 94, area.begin() + 158);
  // Equal signatures would mean that the random number was repeated between the two calls.
  EXPECT_NE(sig1, sig2);
  EXPECT_EQ(Bytes(area.begin() + 10, area.begin() + 94), data);

  auto curve = gost::NewCurveFromParams(gost::TestParamSet());
  auto pub = gost::NewPublicKey(*curve, 32, PointToRaw(testkeys::DrivePublicKey));
  ASSERT_TRUE(pub.has_value());
  Bytes reversed = Sha256(data);
  std::reverse(reversed.begin(), reversed.end());
  for (const Bytes& sig : {sig1, sig2}) {
    // `has_value` says that the check could run, the value whether the signature matches. The
    // digest in its normal order must be refused, which pins the byte order a verifier has to use.
    auto ok = pub->VerifyDigest(reversed, sig);
    ASSERT_TRUE(ok.has_value());
    EXPECT_TRUE(*ok);
    auto straight = pub->VerifyDigest(Sha256(data), sig);
    ASSERT_TRUE(straight.has_value());
    EXPECT_FALSE(*straight);
  }
}

TEST(CryptoCipher, EncryptDecryptUnderTheSharedKey) {
  Rig r;
  ASSERT_TRUE(r.c.Init(r.work1, r.work2));
  Bytes plain(144);
  std::iota(plain.begin(), plain.end(), 3);
  Bytes area(200, 0);
  std::copy(plain.begin(), plain.end(), area.begin());
  Bytes enc1(144), enc2(144);
  r.c.Encrypt(area, 0, enc1, 0, 144);
  r.c.Encrypt(area, 0, enc2, 0, 144);
  EXPECT_EQ(enc1, enc2);  // no chaining, no random start value
  // The AES key is the first half of the shared point's X coordinate, taken big-endian.
  const std::span<const std::uint8_t> key(r.c.EcdhKey.data(), 16);
  EXPECT_EQ(enc1, AesEcb(key, plain, true));
  // Decryption in place: the output overwrites the input.
  Bytes buf = enc1;
  r.c.Decrypt(buf, 0, buf, 0, 144);
  EXPECT_EQ(buf, plain);
  // 17 bytes are one full block and one byte over; the cipher does not pad, so both directions
  // must raise.
  Bytes seventeen(17, 1), out(32);
  EXPECT_THROW(r.c.Decrypt(seventeen, 0, out, 0, 17), Failure);
  EXPECT_THROW(r.c.Encrypt(seventeen, 0, out, 0, 17), Failure);
}

TEST(CryptoHash, OverlappingOutputAndSecretHash) {
  Rig r;
  ASSERT_TRUE(r.c.Init(r.work1, r.work2));
  Bytes area(64);
  std::iota(area.begin(), area.end(), 0);
  // The output covers bytes 8..39 of the 40-byte input, so the expected digest needs a copy taken
  // beforehand.
  const Bytes before = area;
  r.c.Hash(area, 0, area, 8, 40);  // output overlaps the input
  EXPECT_EQ(Bytes(area.begin() + 8, area.begin() + 40), Sha256(std::span(before).first(40)));
  Bytes out(32);
  r.c.SecretHash(before, 4, out, 0, 32);
  EXPECT_EQ(out, Sha256(r.c.EcdhKey, std::span(before).subspan(4, 32)));
  Bytes big(400);
  // The input passes through the shared scratch, so its 320 bytes limit the length even though
  // `big` holds 400.
  EXPECT_THROW(r.c.Hash(big, 0, out, 0, 330), Failure);  // longer than the 320-byte scratch
}

TEST(CryptoFiscalSign, DigitMappingAndTheSignOfAReceipt) {
  // Each nibble is reduced separately: AF has A = 10, giving 0, and F = 15, giving 5, hence 05.
  // Nibbles up to 9 stay as they are, as 99 shows.
  for (auto [in, want] : {std::pair{0xFF, 0x55}, {0x0A, 0x00}, {0x99, 0x99}, {0xAF, 0x05}, {0x9B, 0x91}, {0x00, 0x00}}) {
    EXPECT_EQ(FiscalSignByte(static_cast<std::uint8_t>(in)), want) << in;
  }
  Rig r;
  ASSERT_TRUE(r.c.Init(r.work1, r.work2));
  Bytes slot(160, 0);
  Receipt receipt;
  // The receipt is a view over `slot`: the fields copied into the array below are what gets
  // signed, and the sign appears in the same array.
  receipt.Set_(slot, 0);
  const Bytes seq{0x40, 0x21, 0, 0, 0, 0, 0, 0};
  const Bytes time{0x20, 0x25, 0x03, 0x05, 0x54, 0x09, 0x30, 0x00};
  std::copy(seq.begin(), seq.end(), slot.begin() + Receipt::RECEIPT_SEQ.offset);
  std::copy(time.begin(), time.end(), slot.begin() + Receipt::TIME.offset);
  // The ninth byte, 0xEE, would change the digest if more than 8 bytes of the terminal id were
  // hashed.
  const Bytes tid{0x5A, 0x5A, 0, 0, 0, 0, 0, 0, 0xEE};  // only the first 8 bytes count
  r.c.MakeFiscalSign(tid, receipt);
  // The hashed message is 32 + 8 + 8 + 8 = 56 bytes, and its order matters: seed, terminal id,
  // sequence number, time.
  Bytes in = r.c.FiscalSignSeed;
  in.insert(in.end(), tid.begin(), tid.begin() + 8);
  in.insert(in.end(), seq.begin(), seq.end());
  in.insert(in.end(), time.begin(), time.end());
  const Bytes digest = Sha256(in);
  Bytes sign(6);
  for (int i = 0; i < 6; i++) sign[i] = FiscalSignByte(digest[i]);
  EXPECT_EQ(Bytes(slot.begin() + 140, slot.begin() + 146), sign);
  for (std::uint8_t b : sign) EXPECT_TRUE((b >> 4) <= 9 && (b & 0x0F) <= 9);
  // The sign takes bytes 140..145; the 14 bytes up to the end of the slot must stay untouched.
  EXPECT_EQ(Bytes(slot.begin() + 146, slot.end()), Bytes(14, 0));
}

namespace codec = ::orvane::common::lib::codec;
namespace bcd = ::orvane::common::lib::bcd;

// The drive's fiscal sign is the one the operator recomputes from its side of the shared key.
TEST(CryptoOperator, FiscalSignAgreesWithTheOperatorsCheck) {
  Rig r;
  ASSERT_TRUE(r.c.Init(r.work1, r.work2));
  testkeys::OpenSSLCurve oracle;
  const Bytes operatorSeed = Sha256(oracle.Mul(testkeys::OperatorPrivateKey, testkeys::DrivePublicKey));
  const Bytes tidBytes{0x5A, 0x5A, 0x00, 0x00, 0x00, 0x12, 0x34, 0x56};
  const auto tid = codec::NewTerminalID(tidBytes);
  ASSERT_TRUE(tid.has_value());
  // Cut to whole seconds and used for both the packed receipt time and the operator's call, so
  // that the two sides hash the same moment.
  const auto t = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  // The last value has 16 nines, the largest number that fits the 8 packed-decimal bytes of the
  // sequence field.
  for (std::uint64_t seq : {1ULL, 1204ULL, 9999999999999999ULL}) {
    Bytes slot(160, 0);
    Receipt receipt;
    receipt.Set_(slot, 0);
    const bcd::BCD8 n = bcd::NewBCD8fromLong(seq);
    const auto packed = bcd::PackTimeLocal(t);
    std::copy(n.begin(), n.end(), slot.begin() + Receipt::RECEIPT_SEQ.offset);
    std::copy(packed.begin(), packed.end(), slot.begin() + Receipt::TIME.offset);
    r.c.MakeFiscalSign(tidBytes, receipt);
    const codec::FiscalSign want = codec::MakeFiscalSign(operatorSeed, *tid, n, t);
    EXPECT_EQ(Bytes(slot.begin() + 140, slot.begin() + 146), Of(want.Sign)) << seq;
  }
}

// An acknowledgement frame built by the operator opens and checks with the drive's shared key.
TEST(CryptoOperator, OperatorAcknowledgementOpensOnTheDrive) {
  Rig r;
  ASSERT_TRUE(r.c.Init(r.work1, r.work2));
  testkeys::OpenSSLCurve oracle;
  const Bytes sharedKey = oracle.Mul(testkeys::OperatorPrivateKey, testkeys::DrivePublicKey);
  const Bytes tidBytes{0x5A, 0x5A, 0, 0, 0, 0, 0, 0};
  const Bytes seq{0x30, 0, 0, 0, 0, 0, 0, 0};
  const auto frame =
      codec::MakeServerAckMessageReceipt0400(sharedKey, *codec::NewTerminalID(tidBytes), seq, true, true, false);
  ASSERT_TRUE(frame.has_value());
  ASSERT_EQ(frame->size(), 64u);
  Bytes work(256, 0);
  // The frame's first 32 bytes are the encrypted body and its last 32 the keyed digest. The digest
  // covers the decrypted body, so decryption has to come before `SecretHash`.
  r.c.Decrypt(*frame, 0, work, 0, 32);
  r.c.SecretHash(work, 0, work, 32, 32);
  EXPECT_EQ(Bytes(work.begin() + 32, work.begin() + 64), Bytes(frame->begin() + 32, frame->end()));
  // Once decrypted, the body reads as an acknowledgement: terminal id in bytes 0..7, sequence
  // number in bytes 8..15, and the settings read through the `ACK_SETTINGS` field.
  records::Ack ack;
  ack.Set_(work, 0);
  EXPECT_EQ(Bytes(work.begin(), work.begin() + 8), tidBytes);
  EXPECT_EQ(Bytes(work.begin() + 8, work.begin() + 16), seq);
  EXPECT_EQ(settings::GetType(ack, records::Ack::ACK_SETTINGS), 0);
  EXPECT_EQ(settings::LockState(ack, records::Ack::ACK_SETTINGS), settings::LOCK_CODE);
  EXPECT_EQ(settings::MaintenanceMode(ack, records::Ack::ACK_SETTINGS), 0);
}

TEST(CryptoMisc, PublicKeyCipherKeyAndRandom) {
  Rig r;
  Bytes out(100, 0xEE);
  // No `Init` is needed here, since the public key is set when the object is built. The return
  // value is the position after the key: 36 + 64 = 100.
  EXPECT_EQ(r.c.WritePublicKey(out, 36), 100);
  EXPECT_EQ(Bytes(out.begin() + 36, out.end()), Of(testkeys::DrivePublicKey));
  Bytes short63(63, 0xEE);
  EXPECT_THROW(r.c.WritePublicKey(short63, 0), Failure);
  // The range is checked before anything is copied, so a refused write leaves the buffer as it
  // was.
  EXPECT_EQ(short63, Bytes(63, 0xEE));

  Bytes slot(160, 0);
  Receipt receipt;
  receipt.Set_(slot, 0);
  r.c.GenerateCipherKey(receipt, Receipt::CIPHER_KEY);
  // The field covers bytes 108..139, and its neighbours on both sides must stay zero. Thirty-two
  // random bytes are all zero with a chance of 2^-256, so this comparison will not fail by
  // accident.
  EXPECT_NE(Bytes(slot.begin() + 108, slot.begin() + 140), Bytes(32, 0));
  EXPECT_EQ(Bytes(slot.begin() + 140, slot.end()), Bytes(20, 0));
  EXPECT_EQ(Bytes(slot.begin(), slot.begin() + 108), Bytes(108, 0));
  Bytes rnd(16, 0);
  r.c.Random(rnd, 8, 8);
  EXPECT_EQ(Bytes(rnd.begin(), rnd.begin() + 8), Bytes(8, 0));
}

}  // namespace
}  // namespace orvane::fiscal_drive_emulator::applet::applet0400::crypto
