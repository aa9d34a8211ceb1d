// The signed blocks of the older fiscal applet (register answer, receipt info, Z-report info):
// an AES-ECB enciphered part and a part in the open, with the drive's signature over the
// deciphered part followed by the open part.
//
//   Encrypted  AES-ECB(key, plain)        whole 16-byte blocks
//   Open       bytes in the clear
//   Signature  drive signature over plain || Open   (SignatureVerifier)
//
// Thread safety: stateless; the verifier must not be used by another thread meanwhile.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "orvane/common/lib/crypter/crypter0300/uzdst_verifier.h"
#include "orvane/common/lib/errors/errors.h"

namespace orvane::common::lib::crypter::crypter0300 {

struct OpenedBlock {
  std::vector<std::uint8_t> Plain;  // the deciphered part
  bool Valid = false;               // the verifier's verdict over Plain || Open
};

// Deciphers `encrypted` with `key` and verifies `signature` over the deciphered bytes followed
// by `open`. Failures: DecryptECB's errors (a key AES refuses: "invalid aes key size %v"), and
// a verifier error wrapped with "failed to verify signature %x of message %x with public key
// %x" (the signature, the whole message, the verifier's Raw). A false verdict is no error: the
// caller must test Valid.
errors::Result<OpenedBlock> OpenSignedBlock(std::span<const std::uint8_t> key, std::span<const std::uint8_t> encrypted,
                                            std::span<const std::uint8_t> open,
                                            std::span<const std::uint8_t> signature, const SignatureVerifier& v);

}  // namespace orvane::common::lib::crypter::crypter0300
