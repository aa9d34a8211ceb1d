/*
 * Checks the cipher against a published AES-128 vector in both directions, then its handling of
 * short output, empty input, partial blocks and foreign keys. Init is called again before each new
 * message because DoFinal keeps the pending input. Expected bytes come from hex text converted by
 * Hex.
 */
#include "orvane/fiscal-drive-emulator/javacardx/crypto/crypto.h"

#include <gtest/gtest.h>

namespace orvane::fiscal_drive_emulator::javacardx::crypto {
namespace {

using javacard::lang::Failure;

Bytes Hex(std::string_view h) {
  Bytes b;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) b.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return b;
}

// FIPS 197 appendix C.1.
const Bytes kKey = Hex("000102030405060708090a0b0c0d0e0f");
const Bytes kPlain = Hex("00112233445566778899aabbccddeeff");
const Bytes kCipher = Hex("69c4e0d86a7b0430d8cdb78070b4c55a");

// Derives from Key but not from AESKey, so the cast in Init yields null.
class NotAnAESKey : public javacard::security::Key {
 public:
  void ClearKey() override {}
};

TEST(CryptoAES, KnownVectorBlockByBlockBothWays) {
  auto key = javacard::security::NewAESKey(16);
  key->SetKey(kKey, 0);
  auto c = NewAESCipher();
  c->Init(*key, MODE_ENCRYPT);
  Bytes two = kPlain;
  two.insert(two.end(), kPlain.begin(), kPlain.end());
  c->Update(two, 0, 7);  // pending input collects across calls
  Bytes out(40, 0xEE);
  // 7 + 25 = 32 bytes make two whole blocks, though neither call ends the first one; they land in
  // out[4] to out[35].
  EXPECT_EQ(c->DoFinal(two, 7, 25, out, 4), 32);
  EXPECT_EQ(Bytes(out.begin() + 4, out.begin() + 20), kCipher);
  EXPECT_EQ(Bytes(out.begin() + 20, out.begin() + 36), kCipher);  // no chaining
  EXPECT_EQ(out[36], 0xEE);

  c->Init(*key, MODE_DECRYPT);
  Bytes back(32);
  EXPECT_EQ(c->DoFinal(out, 4, 32, back, 0), 32);
  EXPECT_EQ(back, two);
}

TEST(CryptoAES, ShortOutputEmptyInputAndPartialBlock) {
  auto key = javacard::security::NewAESKey(16);
  key->SetKey(kKey, 0);
  auto c = NewAESCipher();
  c->Init(*key, MODE_ENCRYPT);
  Bytes out(10, 0);
  // All 16 bytes are encrypted, but the return value counts the 10 written.
  EXPECT_EQ(c->DoFinal(kPlain, 0, 16, out, 0), 10);  // only as much as fits
  EXPECT_EQ(out, Bytes(kCipher.begin(), kCipher.begin() + 10));

  c->Init(*key, MODE_ENCRYPT);
  EXPECT_EQ(c->DoFinal(kPlain, 0, 0, out, 0), 0);

  c->Init(*key, MODE_ENCRYPT);
  Bytes seventeen(17, 1);
  Bytes big(32, 0);
  // 17 bytes leave one over, and the raise comes before any output is written.
  EXPECT_THROW(c->DoFinal(seventeen, 0, 17, big, 0), Failure);
  EXPECT_EQ(big, Bytes(32, 0));
}

TEST(CryptoAES, RefusesAKeyOfAnotherKind) {
  auto c = NewAESCipher();
  NotAnAESKey k;
  EXPECT_THROW(c->Init(k, MODE_ENCRYPT), Failure);
}

}  // namespace
}  // namespace orvane::fiscal_drive_emulator::javacardx::crypto
