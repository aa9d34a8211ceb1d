/*
 * Runs elliptic-curve key generation, signing and point multiplication through the gost library,
 * and builds the applet's hashing, AES and receipt-sign steps on top. Callers hold keys and points
 * big-endian, while gost objects are built from little-endian bytes, so the free helpers convert
 * at that border. NewTestCrypto wires the digest, cipher and generators into one object;
 * TestCrypto::Init then proves the key pair and derives EcdhKey, which feeds the AES key,
 * SecretHash and the fiscal sign seed. Init therefore has to succeed before those are used. The
 * CryptoImpl operations share one scratch area and overwrite it freely.
 */
#include "orvane/fiscal-drive-emulator/applet/applet0400/crypto/crypto.h"

#include <algorithm>

#include "orvane/common/lib/testkeys/testkeys.h"
#include "orvane/fiscal-drive-emulator/applet/applet0400/records/records.h"
#include "orvane/fiscal-drive-emulator/javacard/framework/framework.h"
#include "orvane/fiscal-drive-emulator/mem/mem.h"

namespace orvane::fiscal_drive_emulator::applet::applet0400::crypto {

using bufferable::MoveBytes;
using bufferable::Position;
using javacard::lang::Add16;
using javacard::lang::CheckBounds;
using javacard::lang::CheckRange;
using javacard::lang::Raise;
using records::Receipt;
namespace testkeys = ::orvane::common::lib::testkeys;

namespace {

constexpr int kKeySize = 32;
// X and Y of kKeySize bytes each, X first.
constexpr int kPointSize = 64;
constexpr int kAESKeySize = 16;

using ScratchArea = bufferable::Scratch<std::uint8_t, 320>;

// Built on first use and shared by every CryptoImpl object, so two operations must not interleave.
ScratchArea& Scratch() {
  static ScratchArea s;
  return s;
}

// The value of a result, or the failure raised with its text.
template <class T>
T Must(gost::errors::Result<T> r) {
  // The dereference below relies on Raise not returning.
  if (!r.has_value()) Raise(r.error().Text());
  return std::move(*r);
}

// Makes a fresh gost curve from the current parameters on each call; nothing is cached, so changed
// parameters take effect at the next operation.
gost::CurvePtr BuildCurve(const Curve& curve) { return Must(gost::NewCurveFromParams(curve.GetCurveParams())); }

// Writes X then Y big-endian at offset, as much as fits; returns the bytes written.
std::int16_t WritePoint(const gost::U256& x, const gost::U256& y, std::span<std::uint8_t> out, std::int16_t offset) {
  CheckRange(out, offset, 0);
  std::uint8_t be[kPointSize];
  const auto xb = x.Bytes(), yb = y.Bytes();
  std::copy(xb.begin(), xb.end(), be);
  std::copy(yb.begin(), yb.end(), be + kKeySize);
  // A short buffer truncates the point instead of failing: with 100 bytes and offset 60, n is 40,
  // giving all of X and the first 8 bytes of Y. Callers that need the whole point must check the
  // room themselves.
  const std::size_t n = std::min<std::size_t>(kPointSize, out.size() - offset);
  std::copy_n(be, n, out.data() + offset);
  return static_cast<std::int16_t>(n);
}

// Up to `size` bytes of `b` from `offset`, zero-filled behind when fewer are there.
Bytes TakeZeroFilled(std::span<const std::uint8_t> b, std::int16_t offset, int size) {
  CheckRange(b, offset, 0);
  Bytes r(size, 0);
  // With size 32, a 40-byte array and offset 20, 20 bytes are copied and the last 12 stay zero.
  std::copy_n(b.data() + offset, std::min<std::size_t>(size, b.size() - offset), r.data());
  return r;
}

}  // namespace

// Redirects the area used by MakeFiscalSign, Sign, LoadCipher, Decrypt, Hash and SecretHash. Each
// writes from the offset set here, so nothing kept in that region survives those calls.
void SetScratch(std::span<std::uint8_t> array, std::int16_t offset) {
  Scratch().Set(array, offset);
}

Bytes ReversedKey(std::span<const std::uint8_t> key) { return Bytes(key.rbegin(), key.rend()); }

// Swapping the halves and then reversing everything leaves X before Y but turns the bytes of each
// around: X = 01 02, Y = 03 04 becomes 03 04 01 02, then 02 01 04 03.
Bytes PointToRaw(std::span<const std::uint8_t> point) {
  Bytes swapped;
  const std::size_t half = point.size() / 2;
  swapped.insert(swapped.end(), point.begin() + half, point.end());
  swapped.insert(swapped.end(), point.begin(), point.begin() + half);
  return Bytes(swapped.rbegin(), swapped.rend());
}

// ---- number generators ----

void ConstantNumberGenerator::Init(std::span<const std::uint8_t> source, std::int16_t offset, std::int16_t) {
  // The amount copied is the size of array_, not the third argument, so the source must hold that
  // many bytes after offset.
  CheckBounds(source, offset, static_cast<int>(array_.size()));
  std::copy_n(source.data() + offset, array_.size(), array_.data());
  Pos = 0;
}

std::int16_t ConstantNumberGenerator::NextBytes(std::span<std::uint8_t> buffer, std::int16_t offset,
                                                std::int16_t count) {
  CheckRange(buffer, offset, count);
  // An empty array would make the modulo below divide by zero.
  if (array_.empty()) Raise("constant number generator has no array");
  for (int i = 0; i < count; i++) {
    buffer[offset + i] = array_[Pos];
    // The position wraps and is kept between calls. With a 32-byte array and Pos 0, a request for
    // 40 bytes ends by repeating the first 8 and leaves Pos at 8.
    Pos = static_cast<std::int16_t>((Pos + 1) % static_cast<int>(array_.size()));
  }
  return count;
}

std::int16_t RandomNumberGenerator::NextBytes(std::span<std::uint8_t> buffer, std::int16_t offset,
                                              std::int16_t count) {
  if (randomData_ == nullptr) Raise("random number generator has no source");
  randomData_->GenerateData(buffer, offset, count);
  return count;
}

// ---- curve holder ----

TCurve NewTCurve() { return TCurve(); }

std::int16_t TCurve::ECScalarMultiply(std::span<const std::uint8_t> scalar, std::int16_t scalarOffset,
                                      std::int16_t scalarLength, std::span<const std::uint8_t> point,
                                      std::int16_t pointOffset, std::int16_t pointLength,
                                      std::span<std::uint8_t> out, std::int16_t outOffset) {
  const gost::CurvePtr curve = BuildCurve(*this);
  // Both ranges are checked before subspan, which has undefined behaviour when the range lies
  // outside the span.
  CheckRange(scalar, scalarOffset, scalarLength);
  CheckRange(point, pointOffset, pointLength);
  const gost::PrivateKey key =
      Must(gost::NewPrivateKey(curve, kKeySize, ReversedKey(scalar.subspan(scalarOffset, scalarLength))));
  const gost::PublicKey pub =
      Must(gost::NewPublicKey(curve, kKeySize, PointToRaw(point.subspan(pointOffset, pointLength))));
  const gost::Point product = Must(curve->Exp(key.GetKey(), pub.GetX(), pub.GetY()));
  // Returns the bytes written, which is below kPointSize when out is too short for the product.
  return WritePoint(product.X, product.Y, out, outOffset);
}

// ---- signature routines ----

void EcGenerateKeyPair(Curve& curve, NumberGenerator& generator, std::span<std::uint8_t> priv, std::int16_t privOffset,
                       std::span<std::uint8_t> pub, std::int16_t pubOffset, std::span<std::uint8_t>) {
  // The private key is whatever the generator yields, stored big-endian in priv; the public point
  // is then computed from those same bytes. A generator that replays a known key thus reproduces
  // its pair, which TestCrypto::Init relies on.
  generator.NextBytes(priv, privOffset, kKeySize);
  const gost::PrivateKey key =
      Must(gost::NewPrivateKey(BuildCurve(curve), kKeySize, ReversedKey(priv.subspan(privOffset, kKeySize))));
  const gost::PublicKey p = Must(key.PublicKey());
  WritePoint(p.GetX(), p.GetY(), pub, pubOffset);
}

std::int16_t EcSignSHA256(Curve& curve, MessageDigest& digest, std::span<const std::uint8_t> priv,
                          std::int16_t privOffset, std::span<const std::uint8_t> data, std::int16_t dataOffset,
                          std::int16_t dataLength, NumberGenerator& generator, std::span<std::uint8_t> out,
                          std::int16_t outOffset, std::span<std::uint8_t> scratch, std::int16_t scratchPos) {
  digest.Reset();
  digest.DoFinal(data, dataOffset, dataLength, scratch, scratchPos);
  CheckRange(scratch, scratchPos, kKeySize);
  // EcSign takes the digest bytes in the order given, so the reversal has to happen here. It is
  // done in place, leaving the reversed digest in scratch, and a direct caller of EcSign must
  // settle the byte order itself.
  std::reverse(scratch.begin() + scratchPos, scratch.begin() + scratchPos + kKeySize);
  return EcSign(curve, priv, privOffset, scratch, scratchPos, generator, out, outOffset, scratch,
                Add16(scratchPos, kKeySize));
}

std::int16_t EcSign(Curve& curve, std::span<const std::uint8_t> priv, std::int16_t privOffset,
                    std::span<const std::uint8_t> digest, std::int16_t digestOffset, NumberGenerator& generator,
                    std::span<std::uint8_t> out, std::int16_t outOffset, std::span<std::uint8_t>, std::int16_t) {
  // A private key or digest with fewer than 32 bytes left after its offset is padded with zeros
  // behind, not rejected.
  const gost::PrivateKey key =
      Must(gost::NewPrivateKey(BuildCurve(curve), kKeySize, ReversedKey(TakeZeroFilled(priv, privOffset, kKeySize))));
  const Bytes e = TakeZeroFilled(digest, digestOffset, kKeySize);
  // Adapts the generator to the reader gost expects. It captures by reference, which is enough
  // because it is used only within this call, and it always reports success since the generators
  // here signal failure through Raise.
  const gost::RandomReader reader = [&generator](std::span<std::uint8_t> buf) -> gost::errors::Result<void> {
    generator.NextBytes(buf, 0, static_cast<std::int16_t>(buf.size()));
    return {};
  };
  const Bytes signature = Must(key.SignDigest(e, reader));
  CheckRange(out, outOffset, 0);
  const std::size_t n = std::min(signature.size(), out.size() - outOffset);
  std::copy_n(signature.data(), n, out.data() + outOffset);
  return static_cast<std::int16_t>(n);
}

// ---- CryptoImpl ----

std::int16_t CryptoImpl::WritePublicKey(std::span<std::uint8_t> out, std::int16_t offset) const {
  // Unlike WritePoint, this demands room for the full point and returns the next free offset, not
  // a count: offset 10 gives 74.
  CheckBounds(out, offset, kPointSize);
  std::copy_n(PublicKey.data(), kPointSize, out.data() + offset);
  return Add16(offset, kPointSize);
}

void CryptoImpl::Random(std::span<std::uint8_t> array, std::int16_t offset, std::int16_t count) {
  NumberGenerator->NextBytes(array, offset, count);
}

void CryptoImpl::GenerateCipherKey(const Bufferable& view, Field field) {
  NumberGenerator->NextBytes(view.GetBuffer(), Position(view, field), field.length);
}

// Hashes the seed, 8 bytes of terminal ID, the receipt's sequence and its time, then maps the
// leading digest bytes through FiscalSignByte into the receipt. The sequence and time must already
// be filled in, and changing the order of the updates changes every sign.
void CryptoImpl::MakeFiscalSign(std::span<const std::uint8_t> terminalID, const Bufferable& receipt) {
  ScratchArea& s = Scratch();
  Md->Reset();
  Md->Update(FiscalSignSeed, 0, kKeySize);
  Md->Update(terminalID, 0, 8);
  Md->Update(receipt.GetBuffer(), Position(receipt, Receipt::RECEIPT_SEQ), Receipt::RECEIPT_SEQ.length);
  Md->Update(receipt.GetBuffer(), Position(receipt, Receipt::TIME), Receipt::TIME.length);
  // The digest goes to scratch first, so that only FISCAL_SIGN.length bytes of it reach the
  // receipt.
  Md->DoFinal({}, 0, 0, s.array, s.offset);
  CheckBounds(s.array, s.offset, Receipt::FISCAL_SIGN.length);
  for (int i = 0; i < Receipt::FISCAL_SIGN.length; i++) {
    s.array[s.offset + i] = FiscalSignByte(s.array[s.offset + i]);
  }
  bufferable::Copy_____(s.array, s.offset, Receipt::FISCAL_SIGN.length, receipt, Receipt::FISCAL_SIGN);
}

void CryptoImpl::Sign(std::span<const std::uint8_t> data, std::int16_t offset, std::int16_t length,
                      std::span<std::uint8_t> out, std::int16_t outOffset) {
  Curve.Load();
  EcSignSHA256(Curve, *Md, PrivateKey, 0, data, offset, length, *NumberGenerator, out, outOffset, Scratch().array,
               Scratch().offset);
}

// The AES key is the first 16 bytes of EcdhKey, the leading half of the shared point's X. It
// passes through scratch before Encrypt or Decrypt reads its input, so that input must not lie in
// those 16 bytes.
void CryptoImpl::LoadCipher(std::uint8_t mode) {
  ScratchArea& s = Scratch();
  CheckBounds(s.array, s.offset, kAESKeySize);
  std::copy_n(EcdhKey.data(), kAESKeySize, s.array.data() + s.offset);
  Aesk->SetKey(s.array, s.offset);
  Cipher->Init(*Aesk, mode);
}

void CryptoImpl::Encrypt(std::span<const std::uint8_t> in, std::int16_t inOffset, std::span<std::uint8_t> out,
                         std::int16_t outOffset, std::int16_t length) {
  LoadCipher(javacardx::crypto::MODE_ENCRYPT);
  Cipher->DoFinal(in, inOffset, length, out, outOffset);
  // The key lives for one operation only; the next one sets it again through LoadCipher.
  Aesk->ClearKey();
}

void CryptoImpl::Decrypt(std::span<const std::uint8_t> in, std::int16_t inOffset, std::span<std::uint8_t> out,
                         std::int16_t outOffset, std::int16_t length) {
  ScratchArea& s = Scratch();
  LoadCipher(javacardx::crypto::MODE_DECRYPT);
  // The ciphertext copy sits behind the key: with scratch offset 0 and length 64 it fills bytes 16
  // to 79, so scratch needs length + 16 bytes. As the cipher reads this copy, out may be the same
  // memory as in.
  const std::int16_t copyAt = Add16(s.offset, kAESKeySize);
  CheckBounds(in, inOffset, length);
  CheckBounds(s.array, copyAt, length);
  MoveBytes(s.array.data() + copyAt, in.data() + inOffset, length);
  Cipher->DoFinal(s.array, copyAt, length, out, outOffset);
  Aesk->ClearKey();
}

void CryptoImpl::Hash(std::span<const std::uint8_t> in, std::int16_t inOffset, std::span<std::uint8_t> out,
                      std::int16_t outOffset, std::int16_t length) {
  ScratchArea& s = Scratch();
  CheckBounds(in, inOffset, length);
  // The input is hashed from a copy in scratch, so the room there limits length.
  CheckBounds(s.array, s.offset, length);
  Md->Reset();
  MoveBytes(s.array.data() + s.offset, in.data() + inOffset, length);
  Md->DoFinal(s.array, s.offset, length, out, outOffset);
}

void CryptoImpl::SecretHash(std::span<const std::uint8_t> in, std::int16_t inOffset, std::span<std::uint8_t> out,
                            std::int16_t outOffset, std::int16_t length) {
  ScratchArea& s = Scratch();
  Md->Reset();
  CheckBounds(s.array, s.offset, kPointSize);
  // EcdhKey is hashed ahead of the input, tying the result to the shared point. The copy
  // overwrites 64 scratch bytes before in is read, so in must not lie there.
  std::copy_n(EcdhKey.data(), kPointSize, s.array.data() + s.offset);
  Md->Update(s.array, s.offset, kPointSize);
  Md->DoFinal(in, inOffset, length, out, outOffset);
}

// ---- TestCrypto ----

TestKeys DefaultTestKeys() {
  // The initialisers are positional and must follow the field order of TestKeys.
  return TestKeys{
      Bytes(testkeys::DrivePrivateKey.begin(), testkeys::DrivePrivateKey.end()),
      Bytes(testkeys::DrivePublicKey.begin(), testkeys::DrivePublicKey.end()),
      Bytes(testkeys::OperatorPublicKey.begin(), testkeys::OperatorPublicKey.end()),
  };
}

TestCrypto NewTestCrypto(MessageDigest& digest, AESKey& aesKey, javacardx::crypto::Cipher& cipher,
                         RandomNumberGenerator& randomGenerator, ConstantNumberGenerator& constantGenerator,
                         const TestKeys& keys) {
  TestCrypto c;
  c.Curve = NewTCurve();
  // The seed and EcdhKey get their final sizes here, because Init later writes into them in place.
  c.FiscalSignSeed = Bytes(kKeySize, 0);
  c.EcdhKey = Bytes(kPointSize, 0);
  c.PrivateKey = mem::NVM().New_(keys.PrivateKey);
  c.PublicKey = mem::NVM().New_(keys.PublicKey);
  c.ServerPulicKey = mem::NVM().New_(keys.ServerPublicKey);
  // Only pointers are kept from here on, so the digest, key, cipher and generators must outlive
  // the returned object.
  c.Md = &digest;
  c.Aesk = &aesKey;
  c.Cipher = &cipher;
  c.NumberGenerator = &randomGenerator;
  c.ConstantNumberGenerator = &constantGenerator;
  return c;
}

bool TestCrypto::Init(std::span<std::uint8_t> work1, std::span<std::uint8_t> work2) {
  Curve.Init(work1, work2);
  Curve.Load();
  // Replaying PrivateKey makes the next call rebuild the stored pair: work1 receives the private
  // key at 0 to 31 and the public point at 32 to 95.
  ConstantNumberGenerator->Init(PrivateKey, 0, kKeySize);
  EcGenerateKeyPair(Curve, *ConstantNumberGenerator, work1, 0, work1, kKeySize, work2);
  // A mismatch means PublicKey does not belong to PrivateKey. Returning here leaves EcdhKey and
  // the seed as they were, though the work arrays have already been overwritten.
  if (javacard::framework::ArrayCompare(PublicKey, 0, work1, kKeySize, kPointSize) != 0) return false;
  std::fill(EcdhKey.begin(), EcdhKey.end(), 0);
  // Multiplies the server's point by the private key still held in work1; the product becomes the
  // shared EcdhKey.
  Curve.ECScalarMultiply(work1, 0, kKeySize, ServerPulicKey, 0, kPointSize, work2, 0);
  CheckBounds(work2, 0, kPointSize);
  std::copy_n(work2.data(), kPointSize, EcdhKey.data());
  // Must follow the copy above, since the seed is the digest of all 64 bytes of EcdhKey.
  generateFiscalSignSeed();
  return true;
}

void TestCrypto::generateFiscalSignSeed() {
  Md->Reset();
  Md->DoFinal(EcdhKey, 0, kPointSize, FiscalSignSeed, 0);
}

}  // namespace orvane::fiscal_drive_emulator::applet::applet0400::crypto
