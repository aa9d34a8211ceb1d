// `Location`: where the sale took place (element 8E of the receipt, layout.h). The operations
// are those described in commission_info.h.
#pragma once

#include <cstdint>
#include <vector>

#include "orvane/common/lib/receipt/receipt20/commission_info.h"

namespace orvane::common::lib::receipt::receipt20 {

struct Location {
  double Longitude = 0;  // degrees
  double Latitude = 0;   // degrees

  // 01 and 02, each the "%f" text of the value (69.24 -> "69.240000").
  codec::IOResult Write(codec::Writer& w) const { return detail::WriteRecord(*this, w); }
  errors::Result<std::vector<std::uint8_t>> Encode() const { return detail::EncodeRecord(*this); }
  // The texts are read with "," as "."; one that is no number fails with "bad longitude value"
  // or "bad latitude value" over the parse error.
  errors::Result<void> UnmarshalTLV(const tlv::TVS& children, std::uint8_t parent, tlv::UTags& found);
  // No checks.
  std::vector<errors::Error> Validate() { return {}; }

  void Build(detail::BodyWriter& w) const;

  friend bool operator==(const Location&, const Location&) = default;
};

}  // namespace orvane::common::lib::receipt::receipt20
