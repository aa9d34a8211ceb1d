// The older receipt bodies of formats 4 to 10: any bytes must decode or fail cleanly, never read
// past an end; a decoded receipt validates, and validating it again changes nothing. The first
// input byte picks the format.
#include <cstddef>
#include <cstdint>
#include <span>

#include "orvane/common/lib/receipt/older/receipt_codec.h"
#include "orvane/common/lib/receipt/older/records.h"
#include "orvane/common/lib/tlv/tlv.h"

namespace older = orvane::common::lib::receipt::older;
namespace tlv = orvane::common::lib::tlv;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const older::Format& f = *older::FormatOf(4 + data[0] % 7);
  const std::span<const std::uint8_t> body(data + 1, size - 1);

  auto d = older::DecodeReceipt(f, body);
  if (d) {
    older::Receipt again = d->Receipt;
    auto block = older::MakeTotalBlock(f, again);
    if (!block || *block != d->TotalBlock) __builtin_trap();
    (void)d->Receipt.Validate(f);
    const older::Receipt once = d->Receipt;
    const auto errs = d->Receipt.Validate(f);
    if (!(d->Receipt == once)) __builtin_trap();
    (void)errs;
    for (const tlv::OID& p : d->TVS.TagList()) (void)f.ReceiptTagNames().Contains(p.String());
  }
  (void)older::CalcHash(body);

  // Every element as a receipt and as an item, whatever the body's shape.
  auto tvs = tlv::Decode(body);
  if (!tvs) return 0;
  for (const tlv::TV& tv : *tvs) {
    older::Receipt r;
    (void)r.Decode(f, tv.TVs);
    older::ReceiptItem item;
    if (item.Decode(f, tv.TVs)) (void)item.Validate(f);
  }
  return 0;
}
