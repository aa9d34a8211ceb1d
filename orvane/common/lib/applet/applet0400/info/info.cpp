/*
 * Decodes the children of an A0 container through the shared field decoder and the header's table
 * for Info.
 */
#include "orvane/common/lib/applet/applet0400/info/info.h"

namespace orvane::common::lib::applet::applet0400::info {

errors::Result<void> UnmarshalTLV(const tlv::TVS& children, std::uint8_t tag, tlv::UTags& unknown, Info& record) {
  return types::DecodeFields(children, tag, unknown, record);
}

}  // namespace orvane::common::lib::applet::applet0400::info
