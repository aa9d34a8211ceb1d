// `ShortReceiptFile`: the drive's receipt file (container A5, applet0400 receipt_file.h) with its
// raw bytes, and the operator side's decryption and check of its signed info.
//
// EncryptedData is AES-ECB over 4 random padding bytes and the 140-byte ShortReceiptInfo; the
// drive signs the plaintext after the padding (receipt drivefile.h).
//
// Uses: the REST service wraps each receipt file it reads from the drive with the bytes
// (ShortReceiptFile{record, bytes}) and sends the bytes to the operator; the operator's processors rebuild the record from the
// received TLV with UnmarshalTLV and call DecryptVerify with the key they share with the drive.
//
// Thread safety: a plain value. DecryptVerify only reads it; the verifier it is given must not
// be used by another thread meanwhile.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "orvane/common/lib/applet/applet0400/receipt_file/receipt_file.h"
#include "orvane/common/lib/crypter/crypter0300/uzdst_verifier.h"
#include "orvane/common/lib/receipt/drivefile/drivefile.h"
#include "orvane/common/lib/shortreceipt/shortreceipt0400/short_receipt_info.h"
#include "orvane/common/lib/tlv/tlv.h"

namespace orvane::common::lib::shortreceipt::shortreceipt0400 {

namespace tlv = ::orvane::common::lib::tlv;
using SignatureVerifier = ::orvane::common::lib::crypter::crypter0300::SignatureVerifier;

// The info's leading padding in the plaintext (4).
inline constexpr std::size_t kShortReceiptPadding = ::orvane::common::lib::receipt::drivefile::PaddingSize(kShortReceiptInfoSize);

struct ShortReceiptFile : ::orvane::common::lib::applet::applet0400::receipt_file::ReceiptFile {
  // The file's raw bytes as read from the drive (the REST service fills it; nothing here reads it).
  std::vector<std::uint8_t> File;

  // Decrypts EncryptedData with the AES key (16, 24 or 32 bytes), verifies Signature over the
  // plaintext after the padding and decodes the info.
  //   - encrypted data not a multiple of 16 bytes long, or empty: ErrIllegalDataFormat;
  //   - a verifier error: wrapped with "failed to verify signature %x of message %x with
  //     public key %x";
  //   - a false verdict: the trace lines "encryptedData: %x", "signature: %x", "decrypted: %x";
  //     the info is decoded all the same, and when that fails the error line "%v-%v - error
  //     when creating info from decrypted data: %+v" (terminal id, ReceiptSeq, error) is
  //     logged, else at trace level the info's String is printed on standard output; the
  //     result is "signature %x of message %x is not valid";
  //   - a valid signature: NewShortReceiptInfo of the message, or its error unchanged.
  // The plaintext is shown everywhere with the cipher key's bytes zeroed; the AES key is never
  // shown.
  errors::Result<ShortReceiptInfo> DecryptVerify(std::span<const std::uint8_t> key, const SignatureVerifier& v) const;
};

// Reads the children of an A5 container whose tag is `tag` with the receipt file reader,
// appending unknown paths {tag, child} to `unknown`; its error is returned as it is. A record
// without TerminalID, Signature or EncryptedData is refused with a bare ErrIllegalDataFormat.
errors::Result<ShortReceiptFile> UnmarshalTLV(const tlv::TVS& children, std::uint8_t tag, tlv::UTags& unknown);

}  // namespace orvane::common::lib::shortreceipt::shortreceipt0400
