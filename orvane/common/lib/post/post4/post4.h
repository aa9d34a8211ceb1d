// `post4`: the operator's JSON document of a full receipt of file version 5 (record version 4),
// written with the operator's JSON writer (post/writer). The records and their field tables are the
// shared ones of post/shape, in this version's shape: the commission agent as an object, refund
// reference and extra info.
//
// Thread safety: plain values.
#pragma once

#include "orvane/common/lib/post/shape/shape.h"

namespace orvane::common::lib::post::post4 {

inline constexpr shape::Shape kShape{.Version = 4, .CommissionInfo = true, .RefundExtra = true};

using JsonReceiptInfo = shape::JsonReceiptInfo<kShape>;
using JsonReceipt = shape::JsonReceipt<kShape>;
using JsonReceiptItem = shape::JsonReceiptItem<kShape>;
using JsonExtraInfo = shape::JsonExtraInfo<kShape>;
using JsonRefundInfo = shape::JsonRefundInfo;
using JsonCommissionInfo = shape::JsonCommissionInfo;
using JsonLocation = shape::JsonLocation;
using JsonSenderInfo = shape::JsonSenderInfo;
using JsonClientTCPAddress = shape::JsonClientTCPAddress;

}  // namespace orvane::common::lib::post::post4
