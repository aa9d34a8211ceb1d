// The access-key file: one client identity for mutual TLS (authority certificate, client
// certificate, client private key) sealed under a password. Layout in akey_format.h.
//
// The blocks are opaque bytes here. Opening checks the padding, the digest and every block
// length against the bytes that remain; a file that does not fit is refused, never read past
// its end or filled up. Nothing here prints or logs; error texts carry no block contents.
//
// Thread safety: all functions are pure apart from the random vector; call from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvane/common/lib/errors/errors.h"

namespace quorvel::tlsmanager {

// The three blocks of an access-key file.
struct AKeyBlocks {
  std::string CACert;
  std::string ClientCert;
  std::string ClientKey;
};

// Seals the three blocks under `password` with a new random vector.
orvane::common::lib::errors::Result<std::vector<std::uint8_t>> AKeyEncypt(std::string_view password,
                                                                          std::string_view ca_cert,
                                                                          std::string_view client_cert,
                                                                          std::string_view client_key);

// Opens a sealed file. Errors: "failed to pkcs7 unpad" (over the padding error), "key hash %x
// != calc hash %x", "failed to read size", "failed to read cert", "failed to read key", and
// refusals of files too short for the vector, the body or the digest, and of negative lengths.
orvane::common::lib::errors::Result<AKeyBlocks> AKeyDecrypt(std::string_view password,
                                                            std::span<const std::uint8_t> file);

// Reads the three length-prefixed blocks of a payload (bytes after the third are ignored).
orvane::common::lib::errors::Result<AKeyBlocks> AKeyReadPayload(std::span<const std::uint8_t> payload);

// PKCS#7 padding to `block_size` (1..255).
std::vector<std::uint8_t> pkcs7Pad(std::span<const std::uint8_t> data, std::size_t block_size);
// Removes PKCS#7 padding: "bad data size %v, it should be divisible by %v", "illegal last byte
// value %v, it shouldn't be 0 or higher %v", "illegal pad value %v, it should be %v".
orvane::common::lib::errors::Result<std::vector<std::uint8_t>> pkcs7Unpad(std::span<const std::uint8_t> data,
                                                                          std::size_t block_size);

}  // namespace quorvel::tlsmanager
