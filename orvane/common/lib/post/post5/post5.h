// `post5`: the operator's JSON document of a full receipt of file version 6 (record version 5),
// written with the operator's JSON writer (post/writer). The records and their field tables are the
// shared ones of post/shape, in this version's shape: as version 4, with the item's package code.
//
// Thread safety: plain values.
#pragma once

#include "orvane/common/lib/post/post4/post4.h"
#include "orvane/common/lib/post/shape/shape.h"

namespace orvane::common::lib::post::post5 {

inline constexpr shape::Shape kShape = post4::kShape.With(5, &shape::Shape::PackageCode);

using JsonReceiptInfo = shape::JsonReceiptInfo<kShape>;

}  // namespace orvane::common::lib::post::post5
