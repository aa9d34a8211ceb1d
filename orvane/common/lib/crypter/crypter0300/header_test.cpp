/*
 * Checks the path from a register answer's bytes to its opened contents, using answers built and
 * signed by a simulated drive. DecryptECB is tested first on its own; then built answers are
 * decoded, opened with DecryptVerifyHeader and DecryptKey, and compared with the values they were
 * built from. The last test separates the outcomes a caller must tell apart: a false verdict with
 * the plain bytes still returned, and an error with no block at all.
 */
#include "orvane/common/lib/crypter/crypter0300/header.h"

#include <gtest/gtest.h>

#include "orvane/common/lib/crypter/crypter0300/aes.h"
#include "orvane/common/lib/decoder/decoder0300/answer_builder_test.h"

namespace orvane::common::lib::crypter::crypter0300 {
namespace {

namespace dtest = ::orvane::common::lib::decoder::decoder0300::testing;
using dtest::Bytes;

TEST(Crypter0300Aes, AgainstOpenSSL) {
  Bytes plain(64);
  // The values wrap modulo 256 and differ from block to block, so the equality checked below comes
  // from the copied block alone.
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(i * 13);
  // Equal plain blocks give equal cipher blocks: no chaining.
  std::copy(plain.begin(), plain.begin() + 16, plain.begin() + 32);
  // The three key lengths AES defines: 128, 192 and 256 bits.
  for (std::size_t n : {16u, 24u, 32u}) {
    Bytes key(n, 0x3C);
    const Bytes enc = dtest::drivetest::AesEcbEncrypt(key, plain);
    EXPECT_EQ(Bytes(enc.begin(), enc.begin() + 16), Bytes(enc.begin() + 32, enc.begin() + 48));
    auto dec = DecryptECB(key, enc);
    ASSERT_TRUE(dec.has_value());
    EXPECT_EQ(*dec, plain);
  }
  auto bad_key = DecryptECB(Bytes(15), plain);
  ASSERT_FALSE(bad_key.has_value());
  EXPECT_EQ(bad_key.error().Text(), "invalid aes key size 15");
  // 20 bytes are one 16-byte block and 4 bytes over. The key is acceptable here, so the refusal is
  // about the data size.
  auto bad_size = DecryptECB(Bytes(16), Bytes(20));
  ASSERT_FALSE(bad_size.has_value());
  EXPECT_EQ(bad_size.error().Text(), "aes data size 20 is not a multiple of 16");
  // Zero is a multiple of 16, so empty data succeeds with an empty result; a 159-byte answer
  // relies on this.
  EXPECT_EQ(DecryptECB(Bytes(16), {}).value(), Bytes{});
}

// A built answer deciphers, verifies and yields its cipher key, with either test key.
TEST(Crypter0300Header, BuiltAnswerOpens) {
  for (int key_type : {0, 9}) {
    dtest::OlderDrive drive(key_type);
    const dtest::Answer a;
    // Both lengths carry the cipher key, so DecryptKey must yield it for each.
    for (std::size_t size : {decoder0300::kWithKeySize, decoder0300::kFullSize}) {
      Bytes b = dtest::BuildRegisterAnswer(drive, a, size);
      b.resize(b.size() + 40, 0x99);  // a body after the header is not read
      auto h = decoder0300::DecodeFullReceiptHeaderOnly(b);
      ASSERT_TRUE(h.has_value()) << errors::Detailed(h.error());
      auto o = DecryptVerifyHeader(drive.AesKey(), drive.Verifier(), h->Response, h->Info);
      ASSERT_TRUE(o.has_value()) << errors::Detailed(o.error());
      // The verdict needs its own check: has_value() is also true for a signature that does not
      // match.
      EXPECT_TRUE(o->Valid) << key_type;
      EXPECT_EQ(o->Plain, a.Plain());
      // The deciphered bytes are decoded together with the info they came from, which shows that
      // Plain has the layout the decoder expects.
      auto info = decoder0300::NewDecryptedReceiptInfo(o->Plain, h->Info);
      ASSERT_TRUE(info.has_value());
      EXPECT_EQ(info->ReceivedCard.ToLong(), 250u);
      auto key = DecryptKey(drive.AesKey(), h->Response);
      ASSERT_TRUE(key.has_value());
      EXPECT_EQ(*key, a.CipherKey);
    }
  }
}

TEST(Crypter0300Header, WrongSignatureAndKeys) {
  dtest::OlderDrive drive;
  const dtest::Answer a;
  Bytes b = dtest::BuildRegisterAnswer(drive, a, decoder0300::kWithKeySize);
  // Decoded before a byte of b is altered below, so the later cases can start from the intact
  // signature.
  auto good = decoder0300::DecodeFullReceiptHeaderOnly(b).value();

  // Well formed but not the drive's: the deciphered bytes, a false verdict, no error.
  b[100] ^= 0x01;
  // The flipped bit lies outside the enciphered info, which is why Plain still equals the original
  // while the verdict turns false.
  auto wrong = decoder0300::DecodeFullReceiptHeaderOnly(b).value();
  auto o = DecryptVerifyHeader(drive.AesKey(), drive.Verifier(), wrong.Response, wrong.Info);
  ASSERT_TRUE(o.has_value()) << errors::Detailed(o.error());
  EXPECT_FALSE(o->Valid);
  EXPECT_EQ(o->Plain, a.Plain());

  // Another drive's key: false as well.
  dtest::OlderDrive other(0);
  // The AES key still belongs to the first drive, so deciphering succeeds and the foreign public
  // key alone causes the false verdict.
  auto foreign = DecryptVerifyHeader(drive.AesKey(), other.Verifier(), good.Response, good.Info);
  ASSERT_TRUE(foreign.has_value());
  EXPECT_FALSE(foreign->Valid);

  // A signature the verifier cannot check is an error naming signature, message and key.
  auto cut = good.Response;
  // 63 bytes instead of 64. Deciphering comes first and succeeds, so the error can quote the whole
  // message.
  cut.Signature.resize(63);
  auto e = DecryptVerifyHeader(drive.AesKey(), drive.Verifier(), cut, good.Info);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().Text(), "Invalid signature length");
  // Rebuilds the signed message in its required order, deciphered part first and open part second,
  // to predict the logged text.
  Bytes message = a.Plain();
  const Bytes open = a.Open();
  message.insert(message.end(), open.begin(), open.end());
  // The wrapping adds a call log entry and leaves the error's text as the verifier wrote it.
  EXPECT_EQ(e.error()->CallLog.back().Message,
            format::Sprintf("failed to verify signature %x of message %x with public key %x", cut.Signature, message,
                            drive.Verifier().Raw()));

  // A key AES refuses deciphers nothing.
  auto bad_key = DecryptVerifyHeader(Bytes(15), drive.Verifier(), good.Response, good.Info);
  // The key is refused before the verifier is called, so the error is about the key although the
  // signature is good.
  ASSERT_FALSE(bad_key.has_value());
  EXPECT_EQ(bad_key.error().Text(), "invalid aes key size 15");
  auto bad_key2 = DecryptKey(Bytes(15), good.Response);
  ASSERT_FALSE(bad_key2.has_value());
  EXPECT_EQ(bad_key2.error().Text(), "invalid aes key size 15");

  // A 159-byte answer carries no cipher key.
  auto signed_only = decoder0300::NewRegisterReceiptResponse(Bytes(b.begin(), b.begin() + 159)).value();
  EXPECT_EQ(DecryptKey(drive.AesKey(), signed_only).value(), Bytes{});
}

}  // namespace
}  // namespace orvane::common::lib::crypter::crypter0300
