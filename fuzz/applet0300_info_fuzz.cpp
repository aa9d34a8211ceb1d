// The older applet's signed receipt info and Z-report info records: any bytes must split and
// parse or fail cleanly, never reading past the record; what parses must print, dump, decipher
// and check without fault. The same bytes are also fed to the two info decoders.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "orvane/common/lib/applet/applet0300/receipt_info.h"
#include "orvane/common/lib/applet/applet0300/zreport_info.h"

namespace applet0300 = orvane::common::lib::applet::applet0300;
namespace errors = orvane::common::lib::errors;

namespace {

// Answers by a byte of the message, so that both verdicts are reached without a real key.
class ByteVerifier : public applet0300::SignatureVerifier {
 public:
  std::vector<std::uint8_t> Raw() const override { return {1, 2, 3}; }
  errors::Result<bool> VerifyMessage(std::span<const std::uint8_t> message,
                                     std::span<const std::uint8_t> signature) const override {
    if (signature.empty() || message.empty()) return errors::Errorf("empty");
    return (message[0] & 1) == 0;
  }
};

const std::uint8_t kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A copy of exactly the input, so that a read past its end is caught.
  const std::vector<std::uint8_t> in(data, data + size);
  const std::span<const std::uint8_t> b(in);
  const ByteVerifier v;
  if (auto d = applet0300::NewReceiptInfoDecrypter(b)) {
    (void)d->String();
    (void)d->Dump(" ");
    if (auto i = d->DecryptVerify(kKey, v)) (void)i->Dump(""), (void)i->String();
    (void)d->GetDataHash();
  }
  if (auto d = applet0300::NewZReportInfoDecrypter(b)) {
    (void)d->String();
    (void)d->Dump(" ");
    if (auto i = d->DecryptVerify(kKey, v)) (void)i->Dump(""), (void)i->String();
  }
  if (auto i = applet0300::NewReceiptInfo(b.first(std::min(b.size(), applet0300::kReceiptInfoSize)))) {
    (void)i->String();
    (void)i->Dump("");
  }
  if (auto i = applet0300::NewZReportInfo(b.first(std::min(b.size(), applet0300::kZReportInfoSize)))) {
    (void)i->String();
    (void)i->Dump("");
    (void)i->TotalSaleCash();
  }
  return 0;
}
