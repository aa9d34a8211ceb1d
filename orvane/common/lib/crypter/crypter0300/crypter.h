// The receipt body cipher: GOST 28147-89 in electronic code book use (8-byte blocks, no padding,
// no chaining) with the S-box of the CryptoPro hash parameter set, under the cipher key the
// fiscal drive hands out when it registers a receipt.
//
// Any key is brought to exactly 32 bytes: its first 32 bytes, zero-padded at the end when it is
// shorter (an empty key gives 32 zero bytes). Data must be a multiple of 8 bytes long (receipt
// bodies are zero-padded to that); the result is a new byte string of the same length.
//
// Thread safety: the functions share nothing and may run on any thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "orvane/common/lib/errors/errors.h"

namespace orvane::common::lib::crypter::crypter0300 {

namespace errors = ::orvane::common::lib::errors;

inline const errors::ErrorFactory ErrIllegalDataFormat = errors::ErrorMessage("illegal data format");
inline const errors::ErrorFactory ErrIllegalCalculation = errors::ErrorMessage("illegal calculaton");

// Enciphers (deciphers) the data. A length that is not a multiple of 8 fails with
// ErrIllegalDataFormat and "bad data size %v, it should be divisible by %v".
errors::Result<std::vector<std::uint8_t>> Encrypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);
errors::Result<std::vector<std::uint8_t>> Decrypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);

}  // namespace orvane::common::lib::crypter::crypter0300
