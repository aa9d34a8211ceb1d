// HMAC-SHA256 of short inputs, without the crypto library: the serial number is derived at
// start-up, and loading the crypto library's configuration and providers for this one value
// would keep a couple of megabytes mapped in a service that may never need them (plain HTTP
// without basic auth). The TLS, basic-auth and journal digests still use the library.
//
// Thread safety: pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace quorvel::cmd::api {

using Digest256 = std::array<std::uint8_t, 32>;

// SHA-256 (FIPS 180-4) of `data`.
Digest256 Sha256(std::span<const std::uint8_t> data);

// HMAC (RFC 2104) with SHA-256 of `message` under `key`.
Digest256 HmacSha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message);

}  // namespace quorvel::cmd::api
