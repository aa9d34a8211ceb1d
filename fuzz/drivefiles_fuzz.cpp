// The drive's receipt and Z-report files: any container must decode or fail cleanly, and any
// record must decrypt, verify and decode or fail cleanly; the info decoders take any bytes.
// The first input byte picks the path.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <vector>

#include "orvane/common/lib/crypto/uzdst/signature/uzdst10922009a2/uzdst10922009a2.h"
#include "orvane/common/lib/logger/logger.h"
#include "orvane/common/lib/shortreceipt/shortreceipt0400/short_receipt_file.h"
#include "orvane/common/lib/tlv/tlv.h"
#include "orvane/common/lib/zreport/zreport0400/zreport_file.h"

namespace sr = orvane::common::lib::shortreceipt::shortreceipt0400;
namespace zr = orvane::common::lib::zreport::zreport0400;
namespace tlv = orvane::common::lib::tlv;
namespace sig = orvane::common::lib::crypto::uzdst::signature::uzdst10922009a2;
namespace crypter0300 = orvane::common::lib::crypter::crypter0300;
namespace logger = orvane::common::lib::logger;

namespace {

// Built on the first call and then shared by every input, so the curve and key work is paid for
// once. The initialiser also lowers the log level, which is why the entry point calls this before
// it picks a path.
const crypter0300::UzdstSignatureVerifier& Verifier() {
  static const crypter0300::UzdstSignatureVerifier v = [] {
    logger::SetLevel(logger::PanicLevel);  // the diagnosis lines of false verdicts
    auto curve = *sig::NewCurveFromParams(sig::CryptoProCParamSet());
    // A constant scalar gives the same key pair in every process, so an input that fails once
    // fails the same way when replayed.
    std::vector<std::uint8_t> d(32, 0x17);
    return crypter0300::UzdstSignatureVerifier(*(*sig::NewPrivateKey(curve, 32, d)).PublicKey());
  }();
  return v;
}

const std::uint8_t kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // An empty input has no mode byte, and size - 1 would wrap around to a huge span length.
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  const std::span<const std::uint8_t> in(data + 1, size - 1);
  const auto& v = Verifier();
  // The remainder picks the path: a first byte of 6 gives 2, the short receipt container, while 7
  // gives 3 and lands in default, the Z-report one.
  switch (mode % 4) {
    case 0:
      if (auto i = sr::NewShortReceiptInfo(in)) (void)i->String(), (void)i->Dump("  ");
      break;
    case 1:
      if (auto i = zr::NewZReportInfo(in)) (void)i->String(), (void)i->Dump("  ");
      break;
    case 2: {
      auto tvs = tlv::Decode(in);
      // Decoding can succeed with no elements, so emptiness is checked before [0] is touched. Only
      // the first top-level element is used, its children as the fields and its tag as the
      // record's tag; any later ones are ignored.
      if (!tvs || tvs->empty()) break;
      tlv::UTags unknown;
      if (auto f = sr::UnmarshalTLV((*tvs)[0].TVs, (*tvs)[0].Tag, unknown)) {
        (void)f->DecryptVerify(kKey, v);
      }
      break;
    }
    default: {
      auto tvs = tlv::Decode(in);
      if (!tvs || tvs->empty()) break;
      tlv::UTags unknown;
      if (auto f = zr::UnmarshalTLV((*tvs)[0].TVs, (*tvs)[0].Tag, unknown)) {
        (void)f->DecryptVerify(kKey, v);
      }
      break;
    }
  }
  return 0;
}
