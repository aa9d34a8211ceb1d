// The older applet's register answer and full-receipt header: any bytes must decode or fail
// cleanly; what decodes must dump, print, decipher and verify without reading past an end.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "orvane/common/lib/crypter/crypter0300/header.h"
#include "orvane/common/lib/crypto/uzdst/signature/uzdst10922009a2/uzdst10922009a2.h"
#include "orvane/common/lib/decoder/decoder0300/decoder.h"
#include "orvane/common/lib/format/format.h"

namespace decoder0300 = orvane::common::lib::decoder::decoder0300;
namespace crypter0300 = orvane::common::lib::crypter::crypter0300;
namespace sig = orvane::common::lib::crypto::uzdst::signature::uzdst10922009a2;
namespace format = orvane::common::lib::format;

namespace {

const crypter0300::UzdstSignatureVerifier& Verifier() {
  static const crypter0300::UzdstSignatureVerifier v = [] {
    auto curve = *sig::NewCurveFromParams(sig::CryptoProCParamSet());
    std::vector<std::uint8_t> d(32, 0x17);
    return crypter0300::UzdstSignatureVerifier(*(*sig::NewPrivateKey(curve, 32, d)).PublicKey());
  }();
  return v;
}

const std::uint8_t kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  if (auto r = decoder0300::NewRegisterReceiptResponse(in)) {
    (void)r->Dump(" ");
    (void)r->RecordText();
    (void)decoder0300::NewSemiEncryptedReceiptInfo(*r);
  }
  auto h = decoder0300::DecodeFullReceiptHeaderOnly(in);
  if (!h) return 0;
  (void)h->Info.Dump("");
  (void)h->Info.RecordText();
  (void)h->Response.RecordText();
  auto o = crypter0300::DecryptVerifyHeader(kKey, Verifier(), h->Response, h->Info);
  (void)crypter0300::DecryptKey(kKey, h->Response);
  // The deciphered info, and the raw one as if it were deciphered.
  for (const auto& plain : {o ? o->Plain : std::vector<std::uint8_t>(), h->Info.EncryptedInfo}) {
    if (auto d = decoder0300::NewDecryptedReceiptInfo(plain, h->Info)) (void)format::Sprintf("%+4v", *d);
  }
  return 0;
}
