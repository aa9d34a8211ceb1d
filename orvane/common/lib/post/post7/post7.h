// `post7`: the operator's JSON document of a full receipt of file version 8 (record version 7),
// written with the operator's JSON writer (post/writer). The records and their field tables are the
// shared ones of post/shape, in this version's shape: as version 6, with the extra info's cashed-
// out amount.
//
// Thread safety: plain values.
#pragma once

#include "orvane/common/lib/post/post6/post6.h"
#include "orvane/common/lib/post/shape/shape.h"

namespace orvane::common::lib::post::post7 {

inline constexpr shape::Shape kShape = post6::kShape.With(7, &shape::Shape::CashedOut);

using JsonReceiptInfo = shape::JsonReceiptInfo<kShape>;

}  // namespace orvane::common::lib::post::post7
