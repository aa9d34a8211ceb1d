/*
 * Opens a decoded register answer by passing its fields on: the info's two parts and the answer's
 * signature go to OpenSignedBlock, and the enciphered body key goes to DecryptECB. Errors from
 * either reach the caller unchanged.
 */
#include "orvane/common/lib/crypter/crypter0300/header.h"

#include "orvane/common/lib/crypter/crypter0300/aes.h"

namespace orvane::common::lib::crypter::crypter0300 {

errors::Result<OpenedBlock> DecryptVerifyHeader(std::span<const std::uint8_t> key, const SignatureVerifier& v,
                                                const decoder0300::RegisterReceiptResponse& r,
                                                const decoder0300::SemiEncryptedReceiptInfo& info) {
  // The signature comes from the answer, but the bytes it covers come from the info, so both must
  // stem from the same answer.
  return OpenSignedBlock(key, info.EncryptedInfo, info.OpenInfo, r.Signature, v);
}

errors::Result<std::vector<std::uint8_t>> DecryptKey(std::span<const std::uint8_t> key,
                                                     const decoder0300::RegisterReceiptResponse& r) {
  return DecryptECB(key, r.EncryptedCipherKey);
}

}  // namespace orvane::common::lib::crypter::crypter0300
