// Deciphering and checking the older applet's register answer (decoder0300), the header of its
// full-receipt files: the signed receipt info and the receipt body's cipher key, both
// enciphered with AES-ECB under the key the operator shares with the drive.
//
// Thread safety: stateless; the verifier must not be used by another thread meanwhile.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "orvane/common/lib/crypter/crypter0300/signed_block.h"
#include "orvane/common/lib/crypter/crypter0300/uzdst_verifier.h"
#include "orvane/common/lib/decoder/decoder0300/decoder.h"
#include "orvane/common/lib/errors/errors.h"

namespace orvane::common::lib::crypter::crypter0300 {

namespace decoder0300 = ::orvane::common::lib::decoder::decoder0300;

// Deciphers the info's EncryptedInfo and verifies the answer's Signature over the 64
// deciphered bytes followed by the info's OpenInfo (OpenSignedBlock). Returns the deciphered
// bytes (Plain) and the verdict (Valid); a false verdict is no error, the caller must test it.
// Failures: a key AES refuses ("invalid aes key size %v"), and a verifier error wrapped with
// "failed to verify signature %x of message %x with public key %x".
errors::Result<OpenedBlock> DecryptVerifyHeader(std::span<const std::uint8_t> key, const SignatureVerifier& v,
                                                const decoder0300::RegisterReceiptResponse& r,
                                                const decoder0300::SemiEncryptedReceiptInfo& info);

// The answer's EncryptedCipherKey deciphered (a new buffer of its length; empty for a 159-byte
// answer, which has none). A key AES refuses fails with "invalid aes key size %v".
errors::Result<std::vector<std::uint8_t>> DecryptKey(std::span<const std::uint8_t> key,
                                                     const decoder0300::RegisterReceiptResponse& r);

}  // namespace orvane::common::lib::crypter::crypter0300
