/*
 * Deciphers the enciphered part, joins it with the open part and has the verifier judge the
 * signature over the result. A deciphering failure returns before any verification.
 */
#include "orvane/common/lib/crypter/crypter0300/signed_block.h"

#include "orvane/common/lib/crypter/crypter0300/aes.h"

namespace orvane::common::lib::crypter::crypter0300 {

errors::Result<OpenedBlock> OpenSignedBlock(std::span<const std::uint8_t> key, std::span<const std::uint8_t> encrypted,
                                            std::span<const std::uint8_t> open,
                                            std::span<const std::uint8_t> signature, const SignatureVerifier& v) {
  OpenedBlock o;
  // Must come first, because the signature covers the deciphered bytes and not the enciphered
  // ones.
  o.Plain = TRY(DecryptECB(key, encrypted));
  std::vector<std::uint8_t> message;
  message.reserve(o.Plain.size() + open.size());
  message.insert(message.end(), o.Plain.begin(), o.Plain.end());
  message.insert(message.end(), open.begin(), open.end());
  auto valid = v.VerifyMessage(message, signature);
  // Tests whether the verifier gave an answer at all; a false verdict passes this check and is
  // stored in Valid below.
  if (!valid) {
    return errors::Errorsf(valid.error(), "failed to verify signature %x of message %x with public key %x", signature,
                           message, v.Raw());
  }
  o.Valid = *valid;
  return o;
}

}  // namespace orvane::common::lib::crypter::crypter0300
