// The PKCS#12 (RFC 7292) form of a client bundle. Package-internal.
#pragma once

#include <openssl/x509.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "orvane/common/lib/errors/errors.h"

namespace quorvel::tlsmanager {

// Layout of a bundle, in this order inside the authenticated safe:
//   1. encrypted-data content, pbeWithSHAAnd40BitRC2-CBC: certificate bag of `cert` (with a
//      local key id = SHA-1 of its DER), then certificate bag of `ca`;
//   2. data content: PKCS#8 shrouded key bag of `key` (same local key id),
//      pbeWithSHAAnd3-KeyTripleDES-CBC.
// Both encryptions: 2048 iterations, own 8-byte random salt. Integrity: HMAC-SHA-1, one
// iteration, 8-byte random salt. The password enters as a BMPString with its terminator.
inline constexpr int kPKCS12Iterations = 2048;
inline constexpr int kPKCS12MacIterations = 1;

orvane::common::lib::errors::Result<std::vector<std::uint8_t>> EncodePKCS12(EVP_PKEY* key, X509* cert, X509* ca,
                                                                            std::string_view password);

}  // namespace quorvel::tlsmanager
