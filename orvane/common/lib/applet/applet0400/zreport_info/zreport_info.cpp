/*
 * Decodes a ZReportInfo by passing the container's children to types::DecodeFields, which also
 * handles the nested totals that the record's Fields table lists.
 */
#include "orvane/common/lib/applet/applet0400/zreport_info/zreport_info.h"

namespace orvane::common::lib::applet::applet0400::zreport_info {

errors::Result<void> UnmarshalTLV(const tlv::TVS& children, std::uint8_t tag, tlv::UTags& unknown,
                                  ZReportInfo& record) {
  return types::DecodeFields(children, tag, unknown, record);
}

}  // namespace orvane::common::lib::applet::applet0400::zreport_info
