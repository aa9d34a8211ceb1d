// The older receipt bodies of formats 4 to 9: any bytes must decode or fail cleanly, never read
// past an end. The first input byte picks the format.
#include <cstddef>
#include <cstdint>
#include <span>

#include "orvane/common/lib/receipt/older/records.h"
#include "orvane/common/lib/tlv/tlv.h"

namespace older = orvane::common::lib::receipt::older;
namespace tlv = orvane::common::lib::tlv;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const older::Format& f = *older::FormatOf(4 + data[0] % 6);
  auto tvs = tlv::Decode(std::span<const std::uint8_t>(data + 1, size - 1));
  if (!tvs) return 0;
  for (const tlv::TV& tv : *tvs) {
    older::Receipt r;
    (void)r.Decode(f, tv.TVs);
    older::ReceiptItem item;
    (void)item.Decode(f, tv.TVs);
  }
  for (const tlv::OID& p : tvs->TagList()) (void)f.ReceiptTagNames().Contains(p.String());
  return 0;
}
