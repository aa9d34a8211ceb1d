// `post6`: the operator's JSON document of a full receipt of file version 7 (record version 6),
// written with the operator's JSON writer (post/writer). The records and their field tables are the
// shared ones of post/shape, in this version's shape: as version 5, with the extra info's QR
// payment members.
//
// Thread safety: plain values.
#pragma once

#include "orvane/common/lib/post/shape/shape.h"

namespace orvane::common::lib::post::post6 {

inline constexpr shape::Shape kShape{
    .Version = 6,
    .CommissionInfo = true,
    .RefundExtra = true,
    .PackageCode = true,
    .QRPayment = true};

using JsonReceiptInfo = shape::JsonReceiptInfo<kShape>;
using JsonReceipt = shape::JsonReceipt<kShape>;
using JsonReceiptItem = shape::JsonReceiptItem<kShape>;
using JsonExtraInfo = shape::JsonExtraInfo<kShape>;
using JsonRefundInfo = shape::JsonRefundInfo;
using JsonCommissionInfo = shape::JsonCommissionInfo;
using JsonLocation = shape::JsonLocation;
using JsonSenderInfo = shape::JsonSenderInfo;
using JsonClientTCPAddress = shape::JsonClientTCPAddress;

}  // namespace orvane::common::lib::post::post6
