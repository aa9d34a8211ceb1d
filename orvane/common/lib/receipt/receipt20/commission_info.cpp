/*
 * Writes the two texts of a commission agent as TLV elements, reads them back and cuts them to
 * their byte limits; Write and Encode reach Build through the detail templates.
 */
#include "orvane/common/lib/receipt/receipt20/commission_info.h"

#include "orvane/common/lib/receipt/receipt20/layout.h"

namespace orvane::common::lib::receipt::receipt20 {

void CommissionInfo::Build(detail::BodyWriter& w) const {
  w.Text(tags::kCommissionTIN, TIN);
  w.Text(tags::kCommissionPINFL, PINFL);
}

errors::Result<void> CommissionInfo::UnmarshalTLV(const tlv::TVS& children, std::uint8_t parent, tlv::UTags& found) {
  // One reader serves the whole loop, since noticing a repeated tag needs memory of the earlier
  // elements.
  tlv::SingleTagReader rd;
  for (const tlv::TV& tv : children) {
    switch (tv.Tag) {
      case tags::kCommissionTIN:
        TRY(rd.Read(tv, detail::TextInto(TIN)));
        break;
      case tags::kCommissionPINFL:
        TRY(rd.Read(tv, detail::TextInto(PINFL)));
        break;
      default:
        found.push_back(tlv::OID{parent, tv.Tag});
    }
  }
  return {};
}

std::vector<errors::Error> CommissionInfo::Validate() {
  detail::TrimBytes(TIN, 9);
  detail::TrimBytes(PINFL, 14);
  return {};
}

}  // namespace orvane::common::lib::receipt::receipt20
