// `Account`: a pair of sale and refund totals, nested in the fiscal memory information (tags 80,
// 81, 82 of container A1: cash, card and VAT accumulators) and in the Z-report information (tags
// 80, 81, 82 of container A2: total cash, card and VAT).
//
//   tag  field    encoding                      error context
//   01   Sale     decimal number, 0 if absent   "bad Sale value %x"
//   02   Refund   decimal number, 0 if absent   "bad Refund value %x"
//
// Thread safety: a plain value; the decoder is stateless.
#pragma once

#include <cstdint>

#include "orvane/common/lib/applet/applet0400/types/field.h"
#include "orvane/common/lib/applet/applet0400/types/json.h"

namespace orvane::common::lib::applet::applet0400::account {

struct Account {
  std::uint64_t Sale = 0;
  std::uint64_t Refund = 0;
};

// Decodes the children of a nested element with tag `tag` into `record` (see types/field.h for
// the rules on unknown and repeated tags). `record` is filled as far as decoding went also when
// an error is returned; the caller does not use it then.
errors::Result<void> UnmarshalTLV(const tlv::TVS& children, std::uint8_t tag, tlv::UTags& unknown, Account& record);

void to_json(types::JSON& j, const Account& r);

}  // namespace orvane::common::lib::applet::applet0400::account
