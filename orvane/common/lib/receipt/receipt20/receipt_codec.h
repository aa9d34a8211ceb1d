// The format-20 receipt codec: the receipt body and total block the device side needs
// (EncodeReceipt), the receipt hash (CalcHash), and the operator side's reading and arithmetic
// check of a body (DecodeReceipt, ValidateReceiptMath). Byte layouts: layout.h.
//
// The road of a receipt: the REST service validates a POS receipt, encodes it, journals the body
// (the same receipt always gives the same body), sends the total block to the drive and later
// enciphers the body with the drive's cipher key. The drive keeps the block's first 32 bytes as
// ItemsHash of its signed short-receipt info. The operator deciphers the body, decodes and
// validates it, compares CalcHash of the whole body with ItemsHash and, for purchases, checks
// the sums against the info.
//
// Thread safety: all functions are stateless and may run on many threads at once.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

#include "orvane/common/lib/bcd/bcd.h"
#include "orvane/common/lib/receipt/receipt20/receipt.h"
#include "orvane/common/lib/shortreceipt/shortreceipt0400/short_receipt_info.h"
#include "orvane/common/lib/tlv/tlv.h"

namespace orvane::common::lib::receipt::receipt20 {

namespace bcd = ::orvane::common::lib::bcd;

struct EncodedReceipt {
  std::vector<std::uint8_t> Body;        // element 8D and 1 to 8 zero bytes (a multiple of 8)
  std::vector<std::uint8_t> TotalBlock;  // 68 bytes, or 69..100 with the SPIC extra
};

// Encodes the receipt (it is not validated here). Fails, with nothing returned, when a value
// cannot be encoded: a text too long for a length field (the TLV encoder's error), a packed
// number above 9999999999999999 (ErrIllegalDataFormat, "%v value %v shouldn't exceed %v"), or
// item VAT summing past that (ErrIllegalCalculation, "sum of %v and %v exceeds %v").
errors::Result<EncodedReceipt> EncodeReceipt(const Receipt& r);

// The total block: hash as given, cash, card and VAT as BCD8 (NewBCD8fromLong), the packed
// time, type, operation, the count big-endian, then `extra` when it is 1 to 32 bytes long
// (a longer one is left out).
std::vector<std::uint8_t> MakeTotalBlock(std::span<const std::uint8_t> hash, std::uint64_t cash, std::uint64_t card,
                                         std::uint64_t vat, std::chrono::sys_seconds time, ReceiptType type,
                                         OperationType operation, std::uint16_t items_count,
                                         std::span<const std::uint8_t> extra);

// The receipt hash: GOST R 34.11-94 with the CryptoPro hash S-box over `data`, in the byte
// order in which the standard's values are published (the reverse of what the hash's Sum
// yields). The empty input gives 981e5f3c...4cd656c0.
std::array<std::uint8_t, 32> CalcHash(std::span<const std::uint8_t> data);

// A decoded body. TVS refers to the body's bytes, which must outlive it.
struct DecodedReceipt {
  receipt20::Receipt Receipt;
  tlv::TVS TVS;        // the decoded top level
  tlv::UTags UTags;    // unknown tag paths, in document order
};

// Decodes a body: the TLV decoder's error wrapped with "failed to decode receipt tlv struct";
// not exactly one top-level element: ErrIllegalDataFormat with "found %v tlv structs, 1 struct
// expected"; the receipt's error wrapped with "failed to decode receipt struct". Zero bytes
// after the element end the reading; the top element's tag is not checked.
errors::Result<DecodedReceipt> DecodeReceipt(std::span<const std::uint8_t> body);

// Checks the sums of a decoded receipt in BCD8 arithmetic and compares its totals with the
// drive's signed info; appends one error per problem to `errs` and returns it. In order: per
// item (index from 0) "item %v total discount %v shouldn't exceed item price %v"
// (ErrIllegalCalculation); the arithmetic's own errors ("overflow or underflow"; the check
// goes on with the wrapped value); the tolerance check of payable against received; then plain
// errors for each disagreement with the info: "receipt body ReceivedCard %v != receipt header
// ReceivedCard %v", the same for ReceivedCash, TotalVAT (OverwriteTotalVAT when set),
// ItemsCount and Time (compared as instants, shown in the long time form).
std::vector<errors::Error> ValidateReceiptMath(const shortreceipt::shortreceipt0400::ShortReceiptInfo& header,
                                               const Receipt& r, std::vector<errors::Error> errs);

// No error when the two differ by at most 10000; else ErrIllegalCalculation with "difference
// %v between %v and %v is larger than %v" (difference, first, second, 10000). A subtraction
// error is returned as it is. (Used by ValidateReceiptMath.)
errors::Error compareWithDiff(const bcd::BCD8& first, const bcd::BCD8& second);

}  // namespace orvane::common::lib::receipt::receipt20
