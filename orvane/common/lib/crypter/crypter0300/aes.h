// AES in electronic code book use, the one AES decryption of the project: the fiscal drive
// enciphers its signed info blocks and the receipt body cipher key with it, each 16-byte block
// on its own, without padding.
//
// Thread safety: stateless; may run on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "orvane/common/lib/errors/errors.h"

namespace orvane::common::lib::crypter::crypter0300 {

namespace errors = ::orvane::common::lib::errors;

inline constexpr std::size_t kAESBlockSize = 16;

// Deciphers whole 16-byte blocks into a new buffer of the same length. A key of other than 16,
// 24 or 32 bytes fails with "invalid aes key size %v" and deciphers nothing; data whose length
// is not a multiple of 16 fails with "aes data size %v is not a multiple of %v". Empty data
// gives an empty result.
errors::Result<std::vector<std::uint8_t>> DecryptECB(std::span<const std::uint8_t> key,
                                                     std::span<const std::uint8_t> data);

}  // namespace orvane::common::lib::crypter::crypter0300
