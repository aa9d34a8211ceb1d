// Any body must decode or fail cleanly. What decodes must validate, render, check against a
// header, and encode; a second decode of that encoding must encode to the same bytes (the
// first pass normalises what the wire allows in several forms: location texts, long packed
// numbers, type values).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <chrono>
#include <span>

#include "orvane/common/lib/receipt/receipt20/receipt_codec.h"

namespace receipt20 = orvane::common::lib::receipt::receipt20;
namespace format = orvane::common::lib::format;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  (void)receipt20::CalcHash(in);
  auto d = receipt20::DecodeReceipt(in);
  if (!d) return 0;
  receipt20::Receipt& r = d->Receipt;
  (void)format::Sprintf("%+v", r);
  (void)receipt20::ValidateReceiptMath({}, r, {});

  auto e1 = receipt20::EncodeReceipt(r);
  if (!e1) {
    // Only the sum of item VAT beyond 16 digits may refuse a decoded receipt.
    Check(orvane::common::lib::errors::Is(e1.error(), receipt20::ErrIllegalCalculation));
    return 0;
  }
  Check(e1->Body.size() % 8 == 0 && e1->TotalBlock.size() >= 68 && e1->TotalBlock.size() <= 100);
  // A body without a time element leaves the zero time, which packs to a year no reader takes.
  using namespace std::chrono;
  if (r.Time < sys_days{1999y / 1 / 2}) return 0;
  auto d2 = receipt20::DecodeReceipt(e1->Body);
  Check(d2.has_value() && d2->UTags.empty());
  auto e2 = receipt20::EncodeReceipt(d2->Receipt);
  Check(e2.has_value() && e2->Body == e1->Body && e2->TotalBlock == e1->TotalBlock);

  // Validation normalises once: a second run changes nothing more.
  receipt20::Receipt v = d2->Receipt;
  const auto first = v.Validate();
  const receipt20::Receipt once = v;
  const auto second = v.Validate();
  Check(first.size() == second.size() && v.Encode().value() == once.Encode().value());
  return 0;
}
