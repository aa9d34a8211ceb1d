/*
 * Writes a location's two coordinates as decimal texts in TLV elements and parses them back, with
 * a separate error message for each coordinate.
 */
#include "orvane/common/lib/receipt/receipt20/location.h"

#include "orvane/common/lib/format/format.h"
#include "orvane/common/lib/receipt/receipt20/layout.h"

namespace orvane::common::lib::receipt::receipt20 {

void Location::Build(detail::BodyWriter& w) const {
  // "%f" keeps six decimals, so finer digits are lost: 69.2401234 is written as "69.240123" and
  // does not read back equal.
  w.Text(tags::kLongitude, format::Sprintf("%f", Longitude));
  w.Text(tags::kLatitude, format::Sprintf("%f", Latitude));
}

errors::Result<void> Location::UnmarshalTLV(const tlv::TVS& children, std::uint8_t parent, tlv::UTags& found) {
  tlv::SingleTagReader rd;
  for (const tlv::TV& tv : children) {
    switch (tv.Tag) {
      case tags::kLongitude:
        TRY(rd.Read(tv, detail::FloatInto(Longitude, "bad longitude value")));
        break;
      case tags::kLatitude:
        TRY(rd.Read(tv, detail::FloatInto(Latitude, "bad latitude value")));
        break;
      default:
        found.push_back(tlv::OID{parent, tv.Tag});
    }
  }
  return {};
}

}  // namespace orvane::common::lib::receipt::receipt20
