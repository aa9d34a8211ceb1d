/*
 * Decodes receipt information by running the shared loop over the header's field table, stopping
 * at the first field that fails.
 */
#include "orvane/common/lib/applet/applet0400/receipt_info/receipt_info.h"

namespace orvane::common::lib::applet::applet0400::receipt_info {

errors::Result<void> UnmarshalTLV(const tlv::TVS& children, std::uint8_t tag, tlv::UTags& unknown,
                                  ReceiptInfo& record) {
  return types::DecodeFields(children, tag, unknown, record);
}

}  // namespace orvane::common::lib::applet::applet0400::receipt_info
