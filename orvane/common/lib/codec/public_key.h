// A fiscal drive's public key as it travels on the wire: the 64-byte point X then Y, each
// 32 bytes big-endian (the raw form of the signature package is little-endian per coordinate),
// and the curve an operator request's KeyType names.
//
// Thread safety: the curves are built once and immutable; any thread may use them.
#pragma once

#include <cstdint>
#include <span>

#include "orvane/common/lib/crypto/uzdst/signature/uzdst10922009a2/uzdst10922009a2.h"
#include "orvane/common/lib/errors/errors.h"

namespace orvane::common::lib::codec {

// The key on the given curve (size 32). Any length other than 64 fails with
// "Invalid public key length"; the point is not tested against the curve.
errors::Result<crypto::uzdst::signature::uzdst10922009a2::PublicKey> ToPublicKey(
    std::span<const std::uint8_t> raw, const crypto::uzdst::signature::uzdst10922009a2::CurvePtr& curve);

// The curve of a drive's key by the request's KeyType: 9 the test parameter set, any other value
// CryptoPro-C. Built on first use and shared by every caller.
const crypto::uzdst::signature::uzdst10922009a2::CurvePtr& CurveFor(int keyType);

}  // namespace orvane::common::lib::codec
