// The emulated applet's cryptography: one crypto object (`CryptoImpl` behind `Crypto`) that
// signs, derives the shared key, makes fiscal signs, encrypts report files and checks the
// operator's records; its test-mode form `TestCrypto` with the built-in test keys and the key
// self-check; the curve holder `TCurve`, the signature routines and the two number generators.
//
// The curve arithmetic, the key objects and the signing scheme are those of GOST R 34.10-2001
// (uzdst10922009a2) on its test parameter set; digests and the block cipher are the card
// runtime's SHA-256 and AES-128 ECB (javacard/security, javacardx/crypto).
//
// Byte orders. Inside the card every key and point is big-endian: a private key is 32 bytes, a
// public key or point 64 bytes, X then Y, each 32 bytes with leading zeros kept. The key objects
// of uzdst10922009a2 take little-endian forms (a private key least significant byte first; a
// public key X little-endian then Y little-endian). Each crossing converts: the 32 private-key
// bytes are reversed (`ReversedKey`); a point has its halves swapped and all 64 bytes reversed,
// i.e. each half reversed (`PointToRaw`); points coming back are written big-endian.
//
// Scratch: the operations share one process-wide scratch array and a start position in it,
// assigned once by the applet (its 320-byte transient work array, from 0) with `SetScratch`;
// they overwrite the scratch bytes they use. Until assigned, a 320-byte array of the module's
// own serves.
//
// Failures: ranges that do not fit raise "Index out of bounds" or a range failure; failures of
// the curve, key, multiplication and signing calls are raised with their texts (javacard/lang).
//
// Ownership: the digest, key holder, cipher and generators handed to `NewTestCrypto` belong to
// the caller (the applet) and must outlive the crypto object. Thread safety: none; one card
// task (the scratch and the generators are process-wide and unlocked).
#pragma once

#include <cstdint>
#include <span>

#include "orvane/common/lib/crypto/uzdst/signature/uzdst10922009a2/uzdst10922009a2.h"
#include "orvane/fiscal-drive-emulator/applet/applet0400/bufferable/bufferable.h"
#include "orvane/fiscal-drive-emulator/javacard/security/security.h"
#include "orvane/fiscal-drive-emulator/javacardx/crypto/crypto.h"

namespace orvane::fiscal_drive_emulator::applet::applet0400::crypto {

namespace gost = ::orvane::common::lib::crypto::uzdst::signature::uzdst10922009a2;
using bufferable::Bufferable;
using bufferable::Field;
using javacard::lang::Bytes;
using javacard::security::AESKey;
using javacard::security::MessageDigest;
using javacard::security::RandomData;

// Points the shared scratch area at `array` from `offset` (the array must outlive its use); an
// empty array restores the module's own area.
void SetScratch(std::span<std::uint8_t> array, std::int16_t offset);

// ---- byte-order crossings ----

// The 32 big-endian private-key bytes as the little-endian form of the key objects (and back).
Bytes ReversedKey(std::span<const std::uint8_t> key);
// A 64-byte big-endian point (X then Y) as the raw little-endian form of a public key: the
// halves swapped and all 64 bytes reversed. Its own inverse.
Bytes PointToRaw(std::span<const std::uint8_t> point);

// A digest byte as a fiscal-sign byte: each nibble modulo 10 (AF -> 05, 9B -> 91, FF -> 55).
constexpr std::uint8_t FiscalSignByte(std::uint8_t b) {
  return static_cast<std::uint8_t>(((b >> 4) % 10) << 4 | (b & 0x0F) % 10);
}

// ---- number generators ----

class NumberGenerator {
 public:
  virtual ~NumberGenerator() = default;
  // Writes count bytes into buffer from offset; returns count.
  virtual std::int16_t NextBytes(std::span<std::uint8_t> buffer, std::int16_t offset, std::int16_t count) = 0;
};

// Replays its 32-byte array cyclically.
class ConstantNumberGenerator : public NumberGenerator {
 public:
  static constexpr std::int16_t SIZE = 32;
  // The array it replays; the applet hands in a 32-byte block of its RAM budget. Until then an
  // array of its own (zeros).
  void SetArray(Bytes array) { array_ = std::move(array); }
  // Copies 32 bytes of source from offset into the array ("Index out of bounds" when fewer) and
  // sets Pos to 0. The third argument is ignored.
  void Init(std::span<const std::uint8_t> source, std::int16_t offset, std::int16_t ignored);
  std::int16_t NextBytes(std::span<std::uint8_t> buffer, std::int16_t offset, std::int16_t count) override;

  std::int16_t Pos = 0;  // next read position

 private:
  Bytes array_ = Bytes(SIZE, 0);
};

// Draws from a RandomData (the applet's secure-random instance).
class RandomNumberGenerator : public NumberGenerator {
 public:
  void Init(RandomData& randomData) { randomData_ = &randomData; }
  std::int16_t NextBytes(std::span<std::uint8_t> buffer, std::int16_t offset, std::int16_t count) override;

 private:
  RandomData* randomData_ = nullptr;
};

// ---- curve holder ----

class Curve {
 public:
  virtual ~Curve() = default;
  // scalar x point, written big-endian X then Y at outOffset (as much as fits); returns the
  // number of bytes written. A zero scalar, a point of the wrong length or a scalar of 1 raise.
  virtual std::int16_t ECScalarMultiply(std::span<const std::uint8_t> scalar, std::int16_t scalarOffset,
                                        std::int16_t scalarLength, std::span<const std::uint8_t> point,
                                        std::int16_t pointOffset, std::int16_t pointLength,
                                        std::span<std::uint8_t> out, std::int16_t outOffset) = 0;
  // The six curve parameters (shared, not copied).
  virtual const gost::CurveParams& GetCurveParams() const = 0;
  virtual void Init(std::span<std::uint8_t> work1, std::span<std::uint8_t> work2) = 0;
  virtual void Load() = 0;
};

// The test parameter set of GOST R 34.10-2001.
class TCurve : public Curve {
 public:
  std::int16_t ECScalarMultiply(std::span<const std::uint8_t> scalar, std::int16_t scalarOffset,
                                std::int16_t scalarLength, std::span<const std::uint8_t> point,
                                std::int16_t pointOffset, std::int16_t pointLength, std::span<std::uint8_t> out,
                                std::int16_t outOffset) override;
  const gost::CurveParams& GetCurveParams() const override { return *curveParams_; }
  void Init(std::span<std::uint8_t>, std::span<std::uint8_t>) override {}
  void Load() override {}

 private:
  const gost::CurveParams* curveParams_ = &gost::TestParamSet();
};

TCurve NewTCurve();

// ---- signature routines ----

// Draws 32 bytes from the generator into priv at privOffset, takes them as the private key and
// writes its public key (64 bytes big-endian, as much as fits) at pubOffset. `work` is unused.
void EcGenerateKeyPair(Curve& curve, NumberGenerator& generator, std::span<std::uint8_t> priv, std::int16_t privOffset,
                       std::span<std::uint8_t> pub, std::int16_t pubOffset, std::span<std::uint8_t> work);
// SHA-256 of the data range into scratch at scratchPos, reversed in place, then EcSign of it.
std::int16_t EcSignSHA256(Curve& curve, MessageDigest& digest, std::span<const std::uint8_t> priv,
                          std::int16_t privOffset, std::span<const std::uint8_t> data, std::int16_t dataOffset,
                          std::int16_t dataLength, NumberGenerator& generator, std::span<std::uint8_t> out,
                          std::int16_t outOffset, std::span<std::uint8_t> scratch, std::int16_t scratchPos);
// Signs the 32 digest bytes at digestOffset (zeros where fewer) with the private key at
// privOffset (zeros where fewer), drawing the random numbers from the generator; writes the
// 64-byte signature s then r at outOffset (as much as fits) and returns the bytes written.
std::int16_t EcSign(Curve& curve, std::span<const std::uint8_t> priv, std::int16_t privOffset,
                    std::span<const std::uint8_t> digest, std::int16_t digestOffset, NumberGenerator& generator,
                    std::span<std::uint8_t> out, std::int16_t outOffset, std::span<std::uint8_t> scratch,
                    std::int16_t scratchOffset);

// ---- the crypto object ----

class Crypto {
 public:
  virtual ~Crypto() = default;
  // AES-128 ECB decryption of length bytes under the first 16 bytes of EcdhKey; the output may
  // overwrite the input. A length that is not a multiple of 16 raises.
  virtual void Decrypt(std::span<const std::uint8_t> in, std::int16_t inOffset, std::span<std::uint8_t> out,
                       std::int16_t outOffset, std::int16_t length) = 0;
  // AES-128 ECB encryption, same key.
  virtual void Encrypt(std::span<const std::uint8_t> in, std::int16_t inOffset, std::span<std::uint8_t> out,
                       std::int16_t outOffset, std::int16_t length) = 0;
  // Fills the view's field (its whole length) with secure random bytes.
  virtual void GenerateCipherKey(const Bufferable& view, Field field) = 0;
  // The drive's public key, 64 bytes big-endian (shared, not copied).
  virtual std::span<const std::uint8_t> GetPublicKey() const = 0;
  // SHA-256 of length bytes at inOffset, 32 bytes at outOffset; the ranges may overlap.
  virtual void Hash(std::span<const std::uint8_t> in, std::int16_t inOffset, std::span<std::uint8_t> out,
                    std::int16_t outOffset, std::int16_t length) = 0;
  // The receipt's fiscal sign into its FISCAL_SIGN field (see MakeFiscalSign of CryptoImpl).
  virtual void MakeFiscalSign(std::span<const std::uint8_t> terminalID, const Bufferable& receipt) = 0;
  // count secure random bytes into the array from offset.
  virtual void Random(std::span<std::uint8_t> array, std::int16_t offset, std::int16_t count) = 0;
  // SHA-256 of EcdhKey (64 bytes) followed by length bytes at inOffset; the ranges may overlap.
  virtual void SecretHash(std::span<const std::uint8_t> in, std::int16_t inOffset, std::span<std::uint8_t> out,
                          std::int16_t outOffset, std::int16_t length) = 0;
  // The 64-byte signature (s then r) of the data at outOffset; data and output may share an array.
  virtual void Sign(std::span<const std::uint8_t> data, std::int16_t offset, std::int16_t length,
                    std::span<std::uint8_t> out, std::int16_t outOffset) = 0;
  // Copies the 64-byte public key to offset ("Index out of bounds" when it does not fit);
  // returns offset + 64.
  virtual std::int16_t WritePublicKey(std::span<std::uint8_t> out, std::int16_t offset) const = 0;
};

class CryptoImpl : public Crypto {
 public:
  void Decrypt(std::span<const std::uint8_t> in, std::int16_t inOffset, std::span<std::uint8_t> out,
               std::int16_t outOffset, std::int16_t length) override;
  void Encrypt(std::span<const std::uint8_t> in, std::int16_t inOffset, std::span<std::uint8_t> out,
               std::int16_t outOffset, std::int16_t length) override;
  void GenerateCipherKey(const Bufferable& view, Field field) override;
  std::span<const std::uint8_t> GetPublicKey() const override { return PublicKey; }
  void Hash(std::span<const std::uint8_t> in, std::int16_t inOffset, std::span<std::uint8_t> out,
            std::int16_t outOffset, std::int16_t length) override;
  // SHA-256 over FiscalSignSeed, the first 8 bytes of the terminal id, the receipt's RECEIPT_SEQ
  // and its TIME; each of the first 6 digest bytes becomes a packed-decimal byte (each nibble
  // modulo 10: AF -> 05, 9B -> 91) and the 6 bytes go to FISCAL_SIGN: 12 decimal digits, the
  // operator's fiscal-sign computation for the same seed.
  void MakeFiscalSign(std::span<const std::uint8_t> terminalID, const Bufferable& receipt) override;
  void Random(std::span<std::uint8_t> array, std::int16_t offset, std::int16_t count) override;
  void SecretHash(std::span<const std::uint8_t> in, std::int16_t inOffset, std::span<std::uint8_t> out,
                  std::int16_t outOffset, std::int16_t length) override;
  // EcSignSHA256 with PrivateKey: verifiable with the public key over the SHA-256 digest of the
  // data with its 32 bytes in reverse order. Random numbers come from the secure source, so two
  // signatures of the same data differ.
  void Sign(std::span<const std::uint8_t> data, std::int16_t offset, std::int16_t length, std::span<std::uint8_t> out,
            std::int16_t outOffset) override;
  std::int16_t WritePublicKey(std::span<std::uint8_t> out, std::int16_t offset) const override;

  Bytes PrivateKey;        // 32 bytes, big-endian
  Bytes PublicKey;         // 64 bytes, X then Y, big-endian
  Bytes ServerPulicKey;    // 64 bytes, the operator's public key, big-endian
  Bytes FiscalSignSeed;    // 32 bytes: SHA-256 of EcdhKey
  Bytes EcdhKey;           // 64 bytes: the shared point; its first 16 bytes are the AES-128 key
  MessageDigest* Md = nullptr;
  AESKey* Aesk = nullptr;
  javacardx::crypto::Cipher* Cipher = nullptr;
  TCurve Curve;
  RandomNumberGenerator* NumberGenerator = nullptr;
  crypto::ConstantNumberGenerator* ConstantNumberGenerator = nullptr;

 private:
  void LoadCipher(std::uint8_t mode);  // the first 16 bytes of EcdhKey into Aesk, then Init
};

// The key settings of the test crypto, each big-endian. The defaults are the built-in test keys
// (testkeys): the drive's key pair and the operator's test public key.
struct TestKeys {
  Bytes PrivateKey;
  Bytes PublicKey;
  Bytes ServerPublicKey;
};
TestKeys DefaultTestKeys();

class TestCrypto : public CryptoImpl {
 public:
  // The key self-check and key derivation: replays PrivateKey through the constant generator
  // into a key pair in work1 (private key at 0, public key at 32..95); false, leaving EcdhKey and
  // FiscalSignSeed as they were, when PublicKey differs from the derived one. Otherwise EcdhKey
  // = PrivateKey x ServerPulicKey (through work2) and FiscalSignSeed = SHA-256(EcdhKey); true.
  bool Init(std::span<std::uint8_t> work1, std::span<std::uint8_t> work2);
  // FiscalSignSeed = SHA-256 of the 64 bytes of EcdhKey.
  void generateFiscalSignSeed();
};

// Curve = the test curve; FiscalSignSeed and EcdhKey zero (outside the budgets); the three keys
// from `keys`, each charged to the NVM budget (160 bytes in all; a shortage raises "No free
// memory left").
TestCrypto NewTestCrypto(MessageDigest& digest, AESKey& aesKey, javacardx::crypto::Cipher& cipher,
                         RandomNumberGenerator& randomGenerator, ConstantNumberGenerator& constantGenerator,
                         const TestKeys& keys = DefaultTestKeys());

}  // namespace orvane::fiscal_drive_emulator::applet::applet0400::crypto
