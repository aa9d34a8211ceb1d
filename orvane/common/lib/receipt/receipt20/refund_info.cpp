/*
 * Writes a refund reference as tagged fields and reads it back. Build emits the tags in a fixed
 * order and leaves out an unset terminal id or date, while Decode accepts them in whatever order
 * the children come.
 */
#include "orvane/common/lib/receipt/receipt20/refund_info.h"

#include "orvane/common/lib/receipt/receipt20/layout.h"

namespace orvane::common::lib::receipt::receipt20 {

void RefundInfo::Build(detail::BodyWriter& w) const {
  if (TerminalID) w.Bytes(tags::kRefundTerminalID, TerminalID->Bytes());
  w.Number(tags::kRefundReceiptSeq, ReceiptSeq, "refund receipt seq");
  if (DateTime) w.Time(tags::kRefundDateTime, *DateTime);
  w.Bytes(tags::kRefundFiscalSign, FiscalSign);
}

errors::Result<void> RefundInfo::Decode(const tlv::TVS& children) {
  // One reader serves the whole loop, since spotting a repeated tag needs memory of the earlier
  // ones.
  tlv::SingleTagReader rd;
  for (const tlv::TV& tv : children) {
    switch (tv.Tag) {
      case tags::kRefundTerminalID:
        // The first failure returns at once, and members already read keep their new values. A tag
        // that never appears leaves its member as it was.
        TRY(rd.Read(tv, detail::TerminalIDInto(TerminalID, "bad terminal id value %x")));
        break;
      case tags::kRefundReceiptSeq:
        TRY(rd.Read(tv, detail::NumberInto(ReceiptSeq, "bad receipt seq value %x")));
        break;
      case tags::kRefundDateTime:
        TRY(rd.Read(tv, detail::TimeInto(DateTime, "bad date time value %x")));
        break;
      case tags::kRefundFiscalSign:
        TRY(rd.Read(tv, detail::BytesInto(FiscalSign)));
        break;
      default:
        break;
    }
  }
  return {};
}

}  // namespace orvane::common::lib::receipt::receipt20
