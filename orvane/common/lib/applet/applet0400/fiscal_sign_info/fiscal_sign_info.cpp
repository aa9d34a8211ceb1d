/*
 * Decodes the children of an A3 registration answer by handing them to the shared field decoder,
 * which uses the header's table.
 */
#include "orvane/common/lib/applet/applet0400/fiscal_sign_info/fiscal_sign_info.h"

namespace orvane::common::lib::applet::applet0400::fiscal_sign_info {

errors::Result<void> UnmarshalTLV(const tlv::TVS& children, std::uint8_t tag, tlv::UTags& unknown,
                                  FiscalSignInfo& record) {
  return types::DecodeFields(children, tag, unknown, record);
}

}  // namespace orvane::common::lib::applet::applet0400::fiscal_sign_info
