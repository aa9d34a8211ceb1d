// `Account`: a pair of sale and refund totals, nested in the fiscal memory information (tags 80,
// 81, 82 of container A1: cash, card and VAT accumulators) and in the Z-report information (tags
// 80, 81, 82 of container A2: total cash, card and VAT).
//
// Fields, tags, encodings and error texts: the table `Fields` below (types/field.h).
//
// Thread safety: a plain value; the decoder is stateless.
#pragma once

#include <cstdint>
#include <type_traits>

#include "orvane/common/lib/applet/applet0400/types/field.h"
#include "orvane/common/lib/applet/applet0400/types/json.h"

namespace orvane::common::lib::applet::applet0400::account {

struct Account {
  std::uint64_t Sale = 0;
  std::uint64_t Refund = 0;
};

// The field table, in field order (see types/field.h).
template <class V, class R>
  requires std::is_same_v<std::remove_const_t<R>, Account>
void Fields(V& v, R& r) {
  using namespace types;  // NOLINT: the field encodings
  v(0x01, "Sale", r.Sale, AsNumber{"bad Sale value %x"});
  v(0x02, "Refund", r.Refund, AsNumber{"bad Refund value %x"});
}

// Decodes the children of a nested element with tag `tag` into `record` (see types/field.h for
// the rules on unknown and repeated tags). `record` is filled as far as decoding went also when
// an error is returned; the caller does not use it then.
errors::Result<void> UnmarshalTLV(const tlv::TVS& children, std::uint8_t tag, tlv::UTags& unknown, Account& record);

// The JSON form of the tools (types/json.h): `types::JSON(record)`.
using types::to_json;

}  // namespace orvane::common::lib::applet::applet0400::account
