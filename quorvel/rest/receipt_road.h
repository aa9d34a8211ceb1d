// The steps of the receipt registration road that the handlers GetReceiptTXID and
// RegisterReceiptTXID (receipt_road.cpp) share with their tests.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <vector>

#include "orvane/common/lib/bcd/bcd.h"
#include "orvane/common/lib/codec/terminal_id.h"
#include "orvane/common/lib/errors/errors.h"
#include "orvane/common/lib/receipt/receipt20/receipt.h"
#include "quorvel/dto/receipt.h"
#include "quorvel/valid/valid.h"

namespace quorvel::rest {

// Received money may differ from the reduced total of prices by at most this (hundredths).
inline constexpr std::uint64_t kMaxReceivedDiff = 10000;
// An item carries at most this many distinct labels.
inline constexpr std::size_t kMaxLabels = 300;

// The receipt a purchase refund refers to, checked and converted.
struct CheckedRefund {
  ::orvane::common::lib::codec::TerminalID TerminalID;
  ::orvane::common::lib::bcd::BCD8 ReceiptSeq{};
  std::chrono::sys_seconds DateTime{};
  std::array<std::uint8_t, 6> FiscalSign{};  // the 12 digits read as hex
};

// The outcome of encoding a request receipt: on success no errors, the model, the padded TLV
// body and the total block; on failure the errors collected so far.
struct EncodeResult {
  ::orvane::common::lib::receipt::receipt20::Receipt Model;
  std::vector<std::uint8_t> Body;
  std::vector<std::uint8_t> TotalBlock;
  std::vector<::orvane::common::lib::errors::Error> Errors;
};

// No error when a and b differ by at most kMaxReceivedDiff; else "illegal calculaton" with
// "difference %v between %v and %v is larger than %v".
::orvane::common::lib::errors::Error compareWithDiff(std::uint64_t a, std::uint64_t b);

// Checks the refund reference field by field; the first failure is the result ("no RefundInfo
// passed", "bad RefundInfo.TerminalID value", ".ReceiptSeq", ".DateTime", ".FiscalSign").
::orvane::common::lib::errors::Result<CheckedRefund> validateRefundInfo(const dto::RefundInfo* r);

// Turns the request receipt into the format-20 model, body and total block. A purchase refund
// is checked online through `refunds` (null: refused as not configured). Item labels are Label
// and then Labels, each once in the order of first appearance, empties dropped, so one receipt
// always gives one body. Totals of prices and reductions never wrap (a sum beyond 16 digits is
// "illegal calculaton").
EncodeResult encodeReceipt(const dto::Receipt& r, valid::RefundInfoValidator* refunds);

}  // namespace quorvel::rest
