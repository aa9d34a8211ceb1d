// Arbitrary keys, digests, signatures, degrees and points through GOST R 34.10-2001
// verification and point multiplication, and arbitrary text through the client address parser:
// none may crash, hang or divide by zero.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "orvane/common/lib/codec/tcp_addr.h"
#include "orvane/common/lib/crypto/uzdst/signature/uzdst10922009a2/uzdst10922009a2.h"

namespace sig = orvane::common::lib::crypto::uzdst::signature::uzdst10922009a2;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const sig::CurvePtr curves[] = {*sig::NewCurveFromParams(sig::TestParamSet()),
                                         *sig::NewCurveFromParams(sig::CryptoProCParamSet())};
  const std::span<const std::uint8_t> in(data, size);
  (void)orvane::common::lib::codec::ConverTCPAddr(std::string_view(reinterpret_cast<const char*>(data), size));
  if (size < 1 + 64 + 32 + 64) return 0;
  const sig::CurvePtr& c = curves[in[0] & 1];
  const auto key = sig::NewPublicKey(c, 32, in.subspan(1, 64));
  if (key) (void)key->VerifyDigest(in.subspan(65, 32), in.subspan(97, 64));
  const auto degree = sig::U256::FromBytes(in.subspan(65, 32));
  if (key && degree) (void)c->Exp(*degree, key->GetX(), key->GetY());
  // Signatures near the edges of the ranges: r and s taken as they are, small or near q.
  if (key && (in[0] & 2)) {
    std::uint8_t s[64] = {};
    s[31] = in[1];
    s[63] = in[2];
    (void)key->VerifyDigest(in.subspan(65, 32), s);
  }
  return 0;
}
