/*
 * Turns a receipt into a padded body and a total block, reads a body back, and checks a receipt's
 * sums against a header. EncodeReceipt works in a fixed order: build the body, pad it, hash the
 * padded bytes, then put that hash at the head of the block. DecodeReceipt hands the single top
 * element to Receipt::UnmarshalTLV. ValidateReceiptMath collects problems instead of stopping at
 * the first, so its arithmetic helpers report an error and still return a value to go on with.
 */
#include "orvane/common/lib/receipt/receipt20/receipt_codec.h"

#include <algorithm>

#include "orvane/common/lib/bcd/packed_time.h"
#include "orvane/common/lib/crypto/uzdst/digest/uzdst11062009a2/uzdst11062009a2.h"
#include "orvane/common/lib/receipt/field/field.h"
#include "orvane/common/lib/receipt/receipt20/layout.h"
#include "orvane/common/lib/receipt/timetext/timetext.h"

namespace orvane::common::lib::receipt::receipt20 {

namespace gosthash = ::orvane::common::lib::crypto::uzdst::digest::uzdst11062009a2;
namespace shortreceipt0400 = ::orvane::common::lib::shortreceipt::shortreceipt0400;

namespace {

// A generous guess of the body size, so that building it needs one allocation.
std::size_t EstimateBodySize(const Receipt& r) {
  // Only feeds Reserve: too low a guess costs another allocation, and the bytes written stay the
  // same.
  std::size_t n = 96;
  for (const ReceiptItem& it : r.Items) {
    n += 80 + it.Name.size() + it.Barcode.size() + it.SPIC.size() + it.PackageCode.size();
    for (const std::string& l : it.Labels) n += 4 + l.size();
    if (it.CommissionInfo) n += 8 + it.CommissionInfo->TIN.size() + it.CommissionInfo->PINFL.size();
  }
  if (r.ExtraInfo) {
    const ExtraInfo& e = *r.ExtraInfo;
    n += 64 + e.TIN.size() + e.PINFL.size() + e.CarNumber.size() + e.PhoneNumber.size() + e.QRPaymentID.size() +
         e.PPTID.size() + e.CardNumber.size() + e.Other.size();
  }
  if (r.RefundInfo) n += 40 + r.RefundInfo->FiscalSign.size();
  return n;
}

// Item VAT summed without wrapping (OverwriteTotalVAT when set).
errors::Result<std::uint64_t> CheckedTotalVAT(const Receipt& r) {
  // The override returns before the items are looked at, so item VAT adding up beyond the limit
  // does not fail here.
  if (r.OverwriteTotalVAT) return *r.OverwriteTotalVAT;
  std::uint64_t sum = 0;
  // SumAmounts fails once the sum passes 9999999999999999. With two items of that VAT, the first
  // step gives 0 + 9999999999999999 and passes, and the second fails.
  for (const ReceiptItem& it : r.Items) sum = TRY(SumAmounts(sum, it.VAT), "receipt total vat");
  return sum;
}

// The lowest digit goes first: 12345 becomes 54 32 10 00 00 00 00 00.
void PutBCD8(std::vector<std::uint8_t>& out, std::uint64_t v) {
  const bcd::BCD8 b = bcd::NewBCD8fromLong(v);
  out.insert(out.end(), b.begin(), b.end());
}

// An error record with a reason and no call-site entry.
errors::Error Plain(std::string text) {
  auto info = std::make_shared<errors::ErrorInfo>();
  info->Reason = errors::NewCause(std::move(text));
  return errors::Error(std::move(info));
}

// BCD8 arithmetic that appends its error and goes on with the wrapped value.
bcd::BCD8 Add(const bcd::BCD8& a, const bcd::BCD8& b, std::vector<errors::Error>& errs) {
  auto r = a.Add(b);
  if (r) return *r;
  errs.push_back(r.error());
  // Redoes the sum on the digit arrays, where first is the wrapped result: 9999999999999999 +
  // 9999999999999999 goes on as 9999999999999998. If either operand cannot be unpacked, a is
  // returned unchanged.
  auto x = a.ToArray16();
  auto y = b.ToArray16();
  if (!x || !y) return a;
  auto z = x->Add(*y).first.ToBCD8();
  return z ? *z : a;
}

// Works like Add: 3000 - 8200 reports the underflow and goes on with 9999999999994800, that is
// 10^16 - 5200.
bcd::BCD8 Sub(const bcd::BCD8& a, const bcd::BCD8& b, std::vector<errors::Error>& errs) {
  auto r = a.Sub(b);
  if (r) return *r;
  errs.push_back(r.error());
  auto x = a.ToArray16();
  auto y = b.ToArray16();
  if (!x || !y) return a;
  auto z = x->Sub(*y).first.ToBCD8();
  return z ? *z : a;
}

}  // namespace

std::array<std::uint8_t, 32> CalcHash(std::span<const std::uint8_t> data) {
  static const gosthash::Hash kFresh(gosthash::SboxCryptoPro);  // the S-box expanded once
  // Each call works on its own copy, so kFresh keeps its starting state for later calls and other
  // threads.
  gosthash::Hash h = kFresh;
  h.Write(data);
  std::array<std::uint8_t, 32> d = h.Digest();
  std::reverse(d.begin(), d.end());
  return d;
}

std::vector<std::uint8_t> MakeTotalBlock(std::span<const std::uint8_t> hash, std::uint64_t cash, std::uint64_t card,
                                         std::uint64_t vat, std::chrono::sys_seconds time, ReceiptType type,
                                         OperationType operation, std::uint16_t items_count,
                                         std::span<const std::uint8_t> extra) {
  // With a hash of 32 bytes, cash starts at offset 32, card at 40, VAT at 48 and time at 56; type
  // and operation are bytes 64 and 65, the count is 66 and 67, and the extra begins at 68. The
  // hash length is not checked here, and another length shifts them all.
  std::vector<std::uint8_t> out;
  out.reserve(total_block::kSize + total_block::kMaxExtraSize + hash.size());
  out.insert(out.end(), hash.begin(), hash.end());
  PutBCD8(out, cash);
  PutBCD8(out, card);
  PutBCD8(out, vat);
  const bcd::PackedTime t = bcd::PackTime(time);
  out.insert(out.end(), t.begin(), t.end());
  out.push_back(static_cast<std::uint8_t>(type));
  out.push_back(static_cast<std::uint8_t>(operation));
  // High byte first: 300 items give 01 2C.
  out.push_back(static_cast<std::uint8_t>(items_count >> 8));
  out.push_back(static_cast<std::uint8_t>(items_count));
  if (!extra.empty() && extra.size() <= total_block::kMaxExtraSize) out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

errors::Result<EncodedReceipt> EncodeReceipt(const Receipt& r) {
  tlv::Builder b;
  b.Reserve(EstimateBodySize(r) + kBodyAlign);
  detail::BodyWriter w(b);
  w.Open(kBodyTag);
  r.Build(w);
  w.Close();
  // The writer keeps its error instead of returning it from each call, so it is asked once, before
  // the bytes are taken.
  if (!w.Err().IsNil()) return w.Err();
  EncodedReceipt e;
  e.Body = TRY(std::move(b).Finish());
  // At least one zero is added: an element of 45 bytes gets 3, one of 48 gets a full 8.
  e.Body.resize(e.Body.size() + kBodyAlign - e.Body.size() % kBodyAlign, 0);

  const std::uint64_t vat = TRY(CheckedTotalVAT(r));
  // Must follow the resize, since the hash covers the padding too.
  const std::array<std::uint8_t, 32> hash = CalcHash(e.Body);
  // The SPIC extra: element 04 of at most 32 bytes, so a value of at most 30.
  std::array<std::uint8_t, total_block::kMaxExtraSize> extra{};
  std::size_t extra_size = 0;
  // Two bytes go to tag and length. A SPIC of 17 bytes gives an extra of 19 and a block of 87; one
  // of 31 would need 33 and is left out without an error.
  if (r.Items.size() == 1 && !r.Items[0].SPIC.empty() && r.Items[0].SPIC.size() + 2 <= total_block::kMaxExtraSize) {
    const std::string& spic = r.Items[0].SPIC;
    extra[0] = tags::kExtraSPIC;
    extra[1] = static_cast<std::uint8_t>(spic.size());
    std::copy(spic.begin(), spic.end(), extra.begin() + 2);
    extra_size = spic.size() + 2;
  }
  e.TotalBlock = MakeTotalBlock(hash, r.ReceivedCash, r.ReceivedCard, vat, r.Time, r.Type, r.Operation,
                                static_cast<std::uint16_t>(r.Items.size()),
                                std::span<const std::uint8_t>(extra.data(), extra_size));
  return e;
}

errors::Result<DecodedReceipt> DecodeReceipt(std::span<const std::uint8_t> body) {
  DecodedReceipt d;
  d.TVS = TRY(field::DecodeBodyTop(body, ErrIllegalDataFormat));
  // DecodeBodyTop fails unless there is exactly one top element, so index 0 exists here.
  const tlv::TV& top = d.TVS[0];
  auto res = d.Receipt.UnmarshalTLV(top.TVs, top.Tag, d.UTags);
  if (!res) return errors::Errorsf(res.error(), "failed to decode receipt struct");
  return d;
}

errors::Error compareWithDiff(const bcd::BCD8& first, const bcd::BCD8& second) {
  constexpr std::uint64_t kTolerance = 10000;
  bcd::BCD8 diff{};
  // Takes the smaller from the larger, so neither order of the arguments underflows; equal values
  // leave diff at zero.
  const int c = first.Compare(second);
  if (c != 0) {
    auto d = c > 0 ? first.Sub(second) : second.Sub(first);
    if (!d) return d.error();
    diff = *d;
  }
  if (diff.Compare(bcd::NewBCD8fromLong(kTolerance)) > 0) {
    return errors::Errorsf(ErrIllegalCalculation(), "difference %v between %v and %v is larger than %v", diff.String(),
                           first.String(), second.String(), kTolerance);
  }
  return {};
}

std::vector<errors::Error> ValidateReceiptMath(const shortreceipt0400::ShortReceiptInfo& header, const Receipt& r,
                                               std::vector<errors::Error> errs) {
  bcd::BCD8 total_price{}, total_vat{}, total_discount{};
  for (std::size_t i = 0; i < r.Items.size(); ++i) {
    const ReceiptItem& it = r.Items[i];
    const bcd::BCD8 price = bcd::NewBCD8fromLong(it.Price);
    total_price = Add(total_price, price, errs);
    total_vat = Add(total_vat, bcd::NewBCD8fromLong(it.VAT), errs);
    bcd::BCD8 item_discount = Add(bcd::BCD8{}, bcd::NewBCD8fromLong(it.Discount), errs);
    item_discount = Add(item_discount, bcd::NewBCD8fromLong(it.Other), errs);
    // An item that fails here still counts in total_discount, so the subtraction after the loop
    // can underflow as well.
    if (item_discount.Compare(price) > 0) {
      errs.push_back(errors::Errorsf(ErrIllegalCalculation(), "item %v total discount %v shouldn't exceed item price %v",
                                     i, item_discount.ToLong(), it.Price));
    }
    total_discount = Add(total_discount, item_discount, errs);
  }
  const bcd::BCD8 received = Add(bcd::NewBCD8fromLong(r.ReceivedCash), bcd::NewBCD8fromLong(r.ReceivedCard), errs);
  const bcd::BCD8 payable = Sub(total_price, total_discount, errs);
  if (errors::Error e = compareWithDiff(payable, received); !e.IsNil()) errs.push_back(std::move(e));

  // From here on the values must match exactly; the tolerance applies only to payable against
  // received.
  if (r.ReceivedCard != header.ReceivedCard) {
    errs.push_back(Plain(format::Sprintf("receipt body ReceivedCard %v != receipt header ReceivedCard %v",
                                         r.ReceivedCard, header.ReceivedCard)));
  }
  if (r.ReceivedCash != header.ReceivedCash) {
    errs.push_back(Plain(format::Sprintf("receipt body ReceivedCash %v != receipt header ReceivedCash %v",
                                         r.ReceivedCash, header.ReceivedCash)));
  }
  const std::uint64_t vat = r.OverwriteTotalVAT ? *r.OverwriteTotalVAT : total_vat.ToLong();
  if (vat != header.TotalVAT) {
    errs.push_back(
        Plain(format::Sprintf("receipt body TotalVAT %v != receipt header TotalVAT %v", vat, header.TotalVAT)));
  }
  if (r.Items.size() != header.ItemsCount) {
    errs.push_back(Plain(format::Sprintf("receipt body ItemsCount %v != receipt header ItemsCount %v",
                                         r.Items.size(), header.ItemsCount)));
  }
  if (r.Time != header.Time) {
    errs.push_back(Plain(format::Sprintf("receipt body Time %v != receipt header Time %v", timetext::Long(r.Time),
                                         timetext::Long(header.Time))));
  }
  return errs;
}

}  // namespace orvane::common::lib::receipt::receipt20
