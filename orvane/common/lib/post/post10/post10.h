// `post10`: the operator's JSON document of a full receipt of file version 10 (record version 10),
// written with the operator's JSON writer (post/writer). The records and their field tables are the
// shared ones of post/shape, in this version's shape: as version 8, with the extra info's PPTID,
// card type (always written) and card number.
//
// Thread safety: plain values.
#pragma once

#include "orvane/common/lib/post/post8/post8.h"
#include "orvane/common/lib/post/shape/shape.h"

namespace orvane::common::lib::post::post10 {

inline constexpr shape::Shape kShape = post8::kShape.With(10, &shape::Shape::Card);

using JsonReceiptInfo = shape::JsonReceiptInfo<kShape>;

}  // namespace orvane::common::lib::post::post10
