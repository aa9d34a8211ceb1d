// The encrypted, signed info block of the fiscal drive's receipt and Z-report files (the short
// receipt and Z-report packages decode the info itself).
//
//   EncryptedData = AES-ECB(key, padding || info)   16-byte blocks, each on its own
//   Signature     = drive signature over info       (padding not signed; SignatureVerifier)
//
// The padding is the info length rounded up to a multiple of 16, minus the info length: random
// bytes that the reader skips. Info blocks may hold a secret (the receipt body's cipher key);
// the secret range is zeroed in every copy of the plaintext that is shown (log lines, error
// texts), and the key given to Open is never shown.
//
// Thread safety: stateless; the verifier must not be used by another thread meanwhile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "orvane/common/lib/crypter/crypter0300/uzdst_verifier.h"
#include "orvane/common/lib/errors/errors.h"

namespace orvane::common::lib::receipt::drivefile {

namespace errors = ::orvane::common::lib::errors;
using SignatureVerifier = ::orvane::common::lib::crypter::crypter0300::SignatureVerifier;

inline constexpr std::size_t kBlockSize = 16;

// The leading padding of an info of `info_size` bytes.
constexpr std::size_t PaddingSize(std::size_t info_size) {
  return (info_size + kBlockSize - 1) / kBlockSize * kBlockSize - info_size;
}

// One file's encrypted block and signature (views of the record's bytes).
struct SignedBlock {
  std::span<const std::uint8_t> EncryptedData;
  std::span<const std::uint8_t> Signature;
  std::size_t Padding = 0;
  // The secret bytes of the info: [SecretOffset, SecretOffset + SecretSize) after the padding.
  std::size_t SecretOffset = 0;
  std::size_t SecretSize = 0;
  // The package's "illegal data format" sentinel.
  const errors::ErrorFactory* IllegalDataFormat = nullptr;
};

struct Opened {
  std::vector<std::uint8_t> Plain;  // the whole plaintext, padding included
  bool Valid = false;               // the verifier's verdict over Plain[Padding:]

  std::span<const std::uint8_t> Message(const SignedBlock& b) const {
    return std::span<const std::uint8_t>(Plain).subspan(b.Padding);
  }
};

// Decrypts the block and verifies the signature over the plaintext after the padding.
// Failures: encrypted data whose length is not a multiple of 16 or is shorter than the padding
// (IllegalDataFormat, "bad encrypted data size %v, it should be divisible by %v and not less
// than %v"), the cipher's key error, and a verifier error wrapped with "failed to verify
// signature %x of message %x with public key %x" (signature, plaintext with the secret zeroed,
// the verifier's key). A false verdict is no error here.
errors::Result<Opened> Open(const SignedBlock& b, std::span<const std::uint8_t> key, const SignatureVerifier& v);

// The plaintext as it may be shown: the secret range zeroed.
std::vector<std::uint8_t> Shown(const SignedBlock& b, std::span<const std::uint8_t> plain);

// For a false verdict: the trace lines "encryptedData: %x", "signature: %x" and "decrypted:
// %x" (the shown plaintext).
void TraceInvalid(const SignedBlock& b, std::span<const std::uint8_t> plain);
// The error of a false verdict: "signature %x of message %x is not valid" (the signature and
// the shown plaintext).
errors::Error NotValid(const SignedBlock& b, std::span<const std::uint8_t> plain);

// Writes the text and a line feed to standard output (at once, not buffered).
void PrintLine(const std::string& text);

}  // namespace orvane::common::lib::receipt::drivefile
