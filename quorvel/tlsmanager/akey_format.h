// Byte layout of the access-key file, shared by its writer and its reader.
//
//   file      = iv (16 random bytes) || AES-256-CBC(key, iv, pkcs7(plaintext, 16))
//   key       = SHA-256(password bytes)            (no salt, no iteration)
//   plaintext = SHA-256(payload) (32 bytes) || payload
//   payload   = block1 || block2 || block3, each = length (4 bytes, signed, little-endian)
//               || that many bytes
//   block1 = authority certificate PEM, block2 = client certificate PEM, block3 = client key PEM
//
// So a file holding blocks of a, b and c bytes is 16 + 16 * ((44 + a + b + c) / 16 + 1) long.
#pragma once

#include <cstddef>

namespace quorvel::tlsmanager::akey {

inline constexpr std::size_t kIVSize = 16;
inline constexpr std::size_t kBlockSize = 16;  // AES block, also the padding unit
inline constexpr std::size_t kKeySize = 32;    // AES-256
inline constexpr std::size_t kDigestSize = 32; // SHA-256
inline constexpr std::size_t kLengthSize = 4;  // signed little-endian block length
inline constexpr int kBlockCount = 3;

}  // namespace quorvel::tlsmanager::akey
