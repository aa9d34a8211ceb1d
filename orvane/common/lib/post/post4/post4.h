// `post4`: the operator's JSON document of a full receipt of file version 5 (record version 4),
// written with the operator's JSON writer (post/writer). The records and their field tables are the
// shared ones of post/shape, in this version's shape: the commission agent as an object, refund
// reference and extra info.
//
// Thread safety: plain values.
#pragma once

#include "orvane/common/lib/post/post3/post3.h"
#include "orvane/common/lib/post/shape/shape.h"

namespace orvane::common::lib::post::post4 {

inline constexpr shape::Shape kShape =
    post3::kShape.With(4, &shape::Shape::CommissionInfo, &shape::Shape::RefundExtra);

using JsonReceiptInfo = shape::JsonReceiptInfo<kShape>;

}  // namespace orvane::common::lib::post::post4
