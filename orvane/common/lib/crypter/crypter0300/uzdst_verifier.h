// Checks of the fiscal drive's signatures over its records: the interface the record decoders
// take and its one implementation over a GOST R 34.10-2001 public key.
//
// A drive signs the SHA-256 digest of a record with its bytes in reverse order (byte 0 swapped
// with byte 31, ...); the signature is s then r, 32 bytes each, big-endian.
//
// Thread safety: an UzdstSignatureVerifier is immutable and may be shared.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "orvane/common/lib/crypto/uzdst/signature/uzdst10922009a2/uzdst10922009a2.h"
#include "orvane/common/lib/errors/errors.h"

namespace orvane::common::lib::crypter::crypter0300 {

namespace errors = ::orvane::common::lib::errors;

class SignatureVerifier {
 public:
  virtual ~SignatureVerifier() = default;
  // The verifier's public key as bytes (shown in error messages).
  virtual std::vector<std::uint8_t> Raw() const = 0;
  // A well-formed signature that does not match is false without error; a digest or signature
  // of the wrong length is an error.
  virtual errors::Result<bool> VerifyMessage(std::span<const std::uint8_t> message,
                                             std::span<const std::uint8_t> signature) const = 0;
};

class UzdstSignatureVerifier : public SignatureVerifier {
 public:
  explicit UzdstSignatureVerifier(crypto::uzdst::signature::uzdst10922009a2::PublicKey key)
      : PublicKey(std::move(key)) {}

  // The key's raw form: X little-endian, then Y little-endian.
  std::vector<std::uint8_t> Raw() const override;
  // VerifyDigest of the key over the byte-reversed SHA-256 of the message; its errors
  // ("Invalid input digest length", "Invalid signature length") pass through unchanged.
  errors::Result<bool> VerifyMessage(std::span<const std::uint8_t> message,
                                     std::span<const std::uint8_t> signature) const override;

  const crypto::uzdst::signature::uzdst10922009a2::PublicKey PublicKey;
};

}  // namespace orvane::common::lib::crypter::crypter0300
