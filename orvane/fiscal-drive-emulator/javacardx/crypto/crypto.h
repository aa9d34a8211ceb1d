// The card runtime's block cipher: AES-128 in electronic code book use, initialised, fed and
// finished in separate steps like a card cipher. It adds and strips no fill bytes: the pending
// input must be a whole number of 16-byte blocks when the cipher is finished.
//
// Thread safety: none; one object serves one task.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "orvane/fiscal-drive-emulator/javacard/security/security.h"

namespace orvane::fiscal_drive_emulator::javacardx::crypto {

using javacard::lang::Bytes;

// Modes of Init.
inline constexpr std::uint8_t MODE_DECRYPT = 1;
inline constexpr std::uint8_t MODE_ENCRYPT = 2;

class Cipher {
 public:
  virtual ~Cipher() = default;
  // Appends the given bytes, transforms the whole pending input block by block under the key's
  // first 16 bytes (encrypting in MODE_ENCRYPT, decrypting in any other mode), writes the result
  // at outOffset (only as much as fits) and returns the number of bytes written. A trailing
  // partial block raises a failure. The pending input stays until the next Init.
  virtual std::int16_t DoFinal(std::span<const std::uint8_t> in, std::int16_t offset, std::int16_t length,
                               std::span<std::uint8_t> out, std::int16_t outOffset) = 0;
  // Stores the key and the mode and empties the pending input. The key must be an AESKey (any
  // other kind raises a failure); it is not copied and must outlive the cipher's use of it.
  virtual void Init(const javacard::security::Key& key, std::uint8_t mode) = 0;
  // Appends `length` bytes of in from offset; produces no output.
  virtual void Update(std::span<const std::uint8_t> in, std::int16_t offset, std::int16_t length) = 0;
};

// The AES-128 ECB cipher.
std::unique_ptr<Cipher> NewAESCipher();

}  // namespace orvane::fiscal_drive_emulator::javacardx::crypto
