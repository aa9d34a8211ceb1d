/*
 * Decodes a ZReportFile by passing the container's children to types::DecodeFields, instantiated
 * for this record and its Fields table, and returns that result unchanged.
 */
#include "orvane/common/lib/applet/applet0400/zreport_file/zreport_file.h"

namespace orvane::common::lib::applet::applet0400::zreport_file {

errors::Result<void> UnmarshalTLV(const tlv::TVS& children, std::uint8_t tag, tlv::UTags& unknown,
                                  ZReportFile& record) {
  return types::DecodeFields(children, tag, unknown, record);
}

}  // namespace orvane::common::lib::applet::applet0400::zreport_file
