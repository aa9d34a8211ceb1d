// Reading a whole older receipt body (formats 4 to 10): DecodeReceipt, the 26-byte total block
// the drive signed with it (MakeTotalBlock) and the body's hash (CalcHash). One code for every
// format, driven by its descriptor (format.h).
//
// How the full-receipt processors use it: DecodeReceipt on the whole deciphered body; every
// leaf tag path of the returned list must be a key of the format's ReceiptTagNames; Validate of
// the receipt (records.h) must list nothing; CalcHash of the same body, zero fill included,
// must equal the receipt hash the drive signed; the block must equal the drive's total block.
//
// Total block (26 bytes; amounts as BCD8, units digit in the high nibble of byte 0):
//
//   offset width field
//    0      6   received cash   bytes 0..5 of its BCD8: its 12 lowest digits
//    6      6   received card   the same
//   12      6   total VAT       the same, of OverwriteTotalVAT when set, else of the item VAT sum
//   18      8   receipt time    bcd::PackTime in the local zone, packed anew from the record
//
// Digits above the 12th are dropped without error (validation lists such payments).
//
// Thread safety: all functions are stateless and may run on many threads at once, each on its
// own records.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "orvane/common/lib/errors/errors.h"
#include "orvane/common/lib/receipt/older/format.h"
#include "orvane/common/lib/receipt/older/records.h"
#include "orvane/common/lib/receipt/receipt20/receipt_codec.h"
#include "orvane/common/lib/tlv/tlv.h"

namespace orvane::common::lib::receipt::older {

namespace total_block {
inline constexpr std::size_t kReceivedCash = 0;
inline constexpr std::size_t kReceivedCard = 6;
inline constexpr std::size_t kTotalVAT = 12;
inline constexpr std::size_t kTime = 18;
inline constexpr std::size_t kAmountSize = 6;
inline constexpr std::size_t kSize = 26;
}  // namespace total_block

using TotalBlock = std::array<std::uint8_t, total_block::kSize>;

// A decoded body. TVS refers to the body's bytes, which must outlive it.
struct DecodedReceipt {
  older::Receipt Receipt;
  older::TotalBlock TotalBlock{};
  tlv::TVS TVS;  // the decoded top level
};

// Decodes a body of format `f` and makes its total block. Failures, each ending the call with
// nothing but the error:
//   - the TLV reader's error wrapped with "failed to decode receipt tlv struct";
//   - not exactly one top-level element (zero bytes after the element end the reading; the
//     element's own tag is not checked): ErrIllegalDataFormat with "found %v tlv structs, 1
//     struct expected";
//   - the receipt's decoding error wrapped with "failed to decode receipt struct";
//   - MakeTotalBlock's error wrapped with "failed to make total block".
// The block is made from the values as decoded, before any validation cut.
errors::Result<DecodedReceipt> DecodeReceipt(const Format& f, std::span<const std::uint8_t> body);

// Checks the sums of `r` in BCD8 arithmetic and makes its total block; `r` is left as it is.
// Per item in order: the item's Discount + Other above its Price fails with
// ErrIllegalCalculation and "item total discount %v shouldn't exceed item price %v". Then the
// amount due (prices less discounts and others) and the amount received (cash + card) must
// differ by at most 10000 (compareWithDiff, due first).
// An amount of 10^16 or more (only in a record DecodeReceipt did not make) fails with
// ErrIllegalDataFormat and "%v value %v shouldn't exceed %v"; the arithmetic's own errors
// ("overflow or underflow") are returned as they are.
// Format 4's item CommissionTIN takes no part in the block: the record keeps it whole, so the
// receipt's document shows all of its bytes.
errors::Result<TotalBlock> MakeTotalBlock(const Format& f, const Receipt& r);

// The hash and the tolerance check are those of format 20.
using receipt20::CalcHash;
using receipt20::compareWithDiff;

}  // namespace orvane::common::lib::receipt::older
