#include "orvane/common/lib/codec/public_key.h"

#include <algorithm>
#include <vector>

namespace orvane::common::lib::codec {

namespace sig = crypto::uzdst::signature::uzdst10922009a2;

errors::Result<sig::PublicKey> ToPublicKey(std::span<const std::uint8_t> raw, const sig::CurvePtr& curve) {
  if (raw.size() != 64) return errors::Error("Invalid public key length");
  // Swap the halves (Y, X) and reverse all 64 bytes: X little-endian, then Y little-endian.
  std::vector<std::uint8_t> le(raw.begin() + 32, raw.end());
  le.insert(le.end(), raw.begin(), raw.begin() + 32);
  std::reverse(le.begin(), le.end());
  return sig::NewPublicKey(curve, 32, le);
}

const sig::CurvePtr& CurveFor(int keyType) {
  // Fixed, valid parameter sets: the construction cannot fail.
  static const sig::CurvePtr test = *sig::NewCurveFromParams(sig::TestParamSet());
  static const sig::CurvePtr cryptoProC = *sig::NewCurveFromParams(sig::CryptoProCParamSet());
  return keyType == 9 ? test : cryptoProC;
}

}  // namespace orvane::common::lib::codec
