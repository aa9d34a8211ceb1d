/*
 * A body is parsed into a record, and the record alone then feeds the sums and the total block, so
 * the block holds no bytes copied straight from the body. DecodeReceipt calls MakeTotalBlock as
 * its last step. MakeTotalBlock also accepts a record built by hand, so it checks the size of the
 * amounts it uses itself. The first step that fails ends the call with its error.
 */
#include "orvane/common/lib/receipt/older/receipt_codec.h"

#include <algorithm>
#include <string_view>

#include "orvane/common/lib/bcd/bcd.h"
#include "orvane/common/lib/bcd/packed_time.h"
#include "orvane/common/lib/receipt/field/field.h"
#include "orvane/common/lib/receipt/receipt20/sentinels.h"

namespace orvane::common::lib::receipt::older {

namespace {

// An amount as a BCD8. NewBCD8fromLong would keep only the low 16 digits of a larger one.
errors::Result<bcd::BCD8> Amount(const Format& f, std::uint64_t v, std::string_view name) {
  if (v > receipt20::kMaxAmount) {
    return errors::Errorsf(f.ErrIllegalDataFormat(), "%v value %v shouldn't exceed %v", name, v, receipt20::kMaxAmount);
  }
  return bcd::NewBCD8fromLong(v);
}

// The units digit comes first in a BCD8, so its leading 6 bytes are the 12 lowest digits: 305
// starts 50 30.
void Put(TotalBlock& block, std::size_t at, const bcd::BCD8& v) {
  std::copy_n(v.begin(), total_block::kAmountSize, block.begin() + static_cast<std::ptrdiff_t>(at));
}

}  // namespace

errors::Result<DecodedReceipt> DecodeReceipt(const Format& f, std::span<const std::uint8_t> body) {
  DecodedReceipt d;
  d.TVS = TRY(field::DecodeBodyTop(body, f.ErrIllegalDataFormat));
  // Index 0 exists because DecodeBodyTop succeeds only with exactly one top-level element.
  TRY(d.Receipt.Decode(f, d.TVS[0].TVs), "failed to decode receipt struct");
  d.TotalBlock = TRY(MakeTotalBlock(f, d.Receipt), "failed to make total block");
  return d;
}

errors::Result<TotalBlock> MakeTotalBlock(const Format& f, const Receipt& r) {
  bcd::BCD8 total_price{}, total_vat{}, total_discount{};
  for (const ReceiptItem& it : r.Items) {
    const bcd::BCD8 price = TRY(Amount(f, it.Price, "item price"));
    const bcd::BCD8 vat = TRY(Amount(f, it.VAT, "item vat"));
    const bcd::BCD8 discount = TRY(Amount(f, it.Discount, "item discount"));
    const bcd::BCD8 other = TRY(Amount(f, it.Other, "item other"));
    total_price = TRY(total_price.Add(price));
    total_vat = TRY(total_vat.Add(vat));
    bcd::BCD8 item_discount = TRY(bcd::BCD8{}.Add(discount));
    item_discount = TRY(item_discount.Add(other));
    if (item_discount.Compare(price) > 0) {
      return errors::Errorsf(f.ErrIllegalCalculation(), "item total discount %v shouldn't exceed item price %v",
                             item_discount.ToLong(), it.Price);
    }
    total_discount = TRY(total_discount.Add(item_discount));
  }
  const bcd::BCD8 cash = TRY(Amount(f, r.ReceivedCash, "receipt received cash"));
  const bcd::BCD8 card = TRY(Amount(f, r.ReceivedCard, "receipt received card"));
  const bcd::BCD8 received = TRY(cash.Add(card));
  // This cannot underflow: the loop has refused any item whose reductions exceed its price, so
  // total_discount is at most total_price.
  const bcd::BCD8 due = TRY(total_price.Sub(total_discount));
  if (errors::Error e = compareWithDiff(due, received); !e.IsNil()) return e;
  // The overwrite comes after the loop, so an oversized item VAT still fails when it is set. A set
  // value of 0 replaces the sum too.
  if (r.OverwriteTotalVAT) total_vat = TRY(Amount(f, *r.OverwriteTotalVAT, "receipt overwrite total vat"));

  TotalBlock block{};
  Put(block, total_block::kReceivedCash, cash);
  Put(block, total_block::kReceivedCard, card);
  Put(block, total_block::kTotalVAT, total_vat);
  const bcd::PackedTime t = bcd::PackTime(r.Time);
  std::copy(t.begin(), t.end(), block.begin() + total_block::kTime);
  return block;
}

}  // namespace orvane::common::lib::receipt::older
