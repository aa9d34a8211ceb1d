// Test support: an older-applet drive of our own that seals signed blocks and builds register
// answers (decoder.h) the way the drive does, for the decoders' tests and the full-receipt
// processors' fixtures.
//
// Key types: 9 signs with drivefile's test drive (CryptoPro-C curve), 0 with the emulator's
// test drive key (GOST R 34.10-2001 test curve). Both encipher with a fixed 16-byte AES key.
#pragma once

#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <span>
#include <vector>

#include "orvane/common/lib/bcd/bcd.h"
#include "orvane/common/lib/bcd/packed_time.h"
#include "orvane/common/lib/crypter/crypter0300/uzdst_verifier.h"
#include "orvane/common/lib/crypto/uzdst/signature/uzdst10922009a2/uzdst10922009a2.h"
#include "orvane/common/lib/decoder/decoder0300/decoder.h"
#include "orvane/common/lib/receipt/drivefile/signer_test.h"
#include "orvane/common/lib/testkeys/testkeys.h"

namespace orvane::common::lib::decoder::decoder0300::testing {

using Bytes = std::vector<std::uint8_t>;
namespace sig = ::orvane::common::lib::crypto::uzdst::signature::uzdst10922009a2;
namespace drivetest = ::orvane::common::lib::receipt::drivefile::testing;

class OlderDrive {
 public:
  explicit OlderDrive(int key_type = 9) {
    if (key_type == 9) {
      cryptopro_.emplace();
      aes_ = cryptopro_->AesKey();
      return;
    }
    auto curve = *sig::NewCurveFromParams(sig::TestParamSet());
    const auto& be = ::orvane::common::lib::testkeys::DrivePrivateKey;
    const Bytes le(be.rbegin(), be.rend());
    priv_.emplace(*sig::NewPrivateKey(curve, 32, le));
    verifier_.emplace(*priv_->PublicKey());
    for (std::size_t i = 0; i < aes_.size(); ++i) aes_[i] = static_cast<std::uint8_t>(0x30 + i);
  }

  const Bytes& AesKey() const { return aes_; }
  const crypter::crypter0300::UzdstSignatureVerifier& Verifier() const {
    return cryptopro_ ? cryptopro_->Verifier() : *verifier_;
  }

  // The drive's signature over `message`: SHA-256, reversed, signed (s then r).
  Bytes Sign(std::span<const std::uint8_t> message) {
    if (cryptopro_) return cryptopro_->Sign(message);
    Bytes digest(32);
    SHA256(message.data(), message.size(), digest.data());
    std::reverse(digest.begin(), digest.end());
    return *priv_->SignDigest(digest, [this](std::span<std::uint8_t> out) -> errors::Result<void> {
      for (auto& b : out) b = static_cast<std::uint8_t>(rng_());
      return {};
    });
  }

  struct Sealed {
    Bytes Encrypted;  // AES-ECB of the plain part
    Bytes Signature;  // over plain || open
  };
  // A signed block: `plain` (whole 16-byte blocks) enciphered, the signature over plain, open.
  Sealed Seal(std::span<const std::uint8_t> plain, std::span<const std::uint8_t> open) {
    Bytes message(plain.begin(), plain.end());
    message.insert(message.end(), open.begin(), open.end());
    return {drivetest::AesEcbEncrypt(aes_, plain), Sign(message)};
  }

 private:
  std::optional<drivetest::TestDrive> cryptopro_;
  std::optional<sig::PrivateKey> priv_;
  std::optional<crypter::crypter0300::UzdstSignatureVerifier> verifier_;
  Bytes aes_ = Bytes(16);
  std::mt19937_64 rng_{7};
};

// The first n bytes of a packed number (n of 2, 6 or 8).
inline Bytes Packed(std::uint64_t v, std::size_t n) {
  const bcd::BCD8 b = bcd::NewBCD8fromLong(v);
  return Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n));
}

// The fields of a register answer.
struct Answer {
  Bytes ReceiptHash = Bytes(32, 0x11);
  Bytes Padding = Bytes(kPadSize, 0xEE);
  std::uint8_t SaleByte = 0x00;
  std::uint64_t ReceivedCash = 100;
  std::uint64_t ReceivedCard = 250;
  std::uint64_t TotalVAT = 12;
  Bytes Time = {0x20, 0x24, 0x01, 0x31, 0x54, 0x12, 0x05, 0x09};  // packed time
  std::uint64_t ReceiptSeq = 42;
  std::uint64_t Count = 3;
  std::uint64_t Number = 7;
  std::uint8_t Type = 1;
  std::array<std::uint8_t, 2> Version = {0x03, 0x21};
  Bytes TerminalID = {'A', 'B', 0x12, 0x34, 0x56, 0x78, 0x90, 0x12};
  Bytes CipherKey = Bytes(kCipherKeySize, 0x5C);  // the receipt body's cipher key
  Bytes FiscalSign = {0xde, 0xad, 0xbe, 0xef, 0x01, 0x02};

  // The 64 bytes the drive enciphers.
  Bytes Plain() const {
    Bytes p = ReceiptHash;
    p.insert(p.end(), Padding.begin(), Padding.end());
    p.push_back(SaleByte);
    for (std::uint64_t v : {ReceivedCash, ReceivedCard, TotalVAT}) {
      const Bytes a = Packed(v, 6);
      p.insert(p.end(), a.begin(), a.end());
    }
    return p;
  }
  // The 31 open bytes.
  Bytes Open() const {
    Bytes o = Time;
    for (const Bytes& part : {Packed(ReceiptSeq, 8), Packed(Count, 2), Packed(Number, 2)}) {
      o.insert(o.end(), part.begin(), part.end());
    }
    o.push_back(Type);
    o.insert(o.end(), Version.begin(), Version.end());
    o.insert(o.end(), TerminalID.begin(), TerminalID.end());
    return o;
  }
};

// A register answer of `size` bytes (159, 191 or 229) sealed by `drive`.
inline Bytes BuildRegisterAnswer(OlderDrive& drive, const Answer& a, std::size_t size = kWithKeySize) {
  const Bytes plain = a.Plain();
  const Bytes open = a.Open();
  const OlderDrive::Sealed s = drive.Seal(plain, open);
  Bytes out = s.Encrypted;
  out.insert(out.end(), open.begin(), open.end());
  out.insert(out.end(), s.Signature.begin(), s.Signature.end());
  if (size > kSignedSize) {
    const Bytes key = drivetest::AesEcbEncrypt(drive.AesKey(), a.CipherKey);
    out.insert(out.end(), key.begin(), key.end());
  }
  if (size == kFullSize) {
    out.insert(out.end(), a.CipherKey.begin(), a.CipherKey.end());
    out.insert(out.end(), a.FiscalSign.begin(), a.FiscalSign.end());
  }
  return out;
}

}  // namespace orvane::common::lib::decoder::decoder0300::testing
