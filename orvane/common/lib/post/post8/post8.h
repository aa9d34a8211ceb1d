// `post8`: the operator's JSON document of a full receipt of file version 9 (record version 8),
// written with the operator's JSON writer (post/writer). The records and their field tables are the
// shared ones of post/shape, in this version's shape: as version 7, with the item's owner type (99
// when the item has none).
//
// Thread safety: plain values.
#pragma once

#include "orvane/common/lib/post/post7/post7.h"
#include "orvane/common/lib/post/shape/shape.h"

namespace orvane::common::lib::post::post8 {

inline constexpr shape::Shape kShape = post7::kShape.With(8, &shape::Shape::OwnerType);

using JsonReceiptInfo = shape::JsonReceiptInfo<kShape>;

}  // namespace orvane::common::lib::post::post8
