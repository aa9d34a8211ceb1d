/*
 * Turns a message into the digest form the drive signs, SHA-256 with its bytes reversed, and
 * passes it to the public key's check.
 */
#include "orvane/common/lib/crypter/crypter0300/uzdst_verifier.h"

#include <openssl/sha.h>

#include <algorithm>
#include <array>

namespace orvane::common::lib::crypter::crypter0300 {

std::vector<std::uint8_t> UzdstSignatureVerifier::Raw() const { return PublicKey.Raw(); }

errors::Result<bool> UzdstSignatureVerifier::VerifyMessage(std::span<const std::uint8_t> message,
                                                           std::span<const std::uint8_t> signature) const {
  std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest;
  SHA256(message.data(), message.size(), digest.data());
  // Without this step genuine signatures would be judged false: digest 01 02 ... 20 must be
  // checked as 20 1f ... 01.
  std::reverse(digest.begin(), digest.end());
  return PublicKey.VerifyDigest(digest, signature);
}

}  // namespace orvane::common::lib::crypter::crypter0300
