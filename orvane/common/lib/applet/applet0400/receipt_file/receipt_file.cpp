/*
 * Decodes a receipt file by passing its children to the shared loop, which finds the header's
 * field table by the record's type.
 */
#include "orvane/common/lib/applet/applet0400/receipt_file/receipt_file.h"

namespace orvane::common::lib::applet::applet0400::receipt_file {

errors::Result<void> UnmarshalTLV(const tlv::TVS& children, std::uint8_t tag, tlv::UTags& unknown,
                                  ReceiptFile& record) {
  return types::DecodeFields(children, tag, unknown, record);
}

}  // namespace orvane::common::lib::applet::applet0400::receipt_file
