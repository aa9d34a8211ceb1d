/*
 * Adds up the money of one receipt, writes the receipt as TLV elements, reads it back from decoded
 * elements and checks its amounts. Build and UnmarshalTLV are counterparts over the same tags, and
 * both leave a nested record to that record's own methods. An unknown tag does not stop the
 * reading; its path is added to the caller's list. The sums are taken from Items at each call, so
 * a change to an item shows in the next result.
 */
#include "orvane/common/lib/receipt/receipt20/receipt.h"

#include "orvane/common/lib/receipt/receipt20/layout.h"

namespace orvane::common::lib::receipt::receipt20 {

// ---- sums ----

namespace {

// Adds in unsigned 64-bit arithmetic, so a sum that is too large wraps modulo 2^64; no items give
// 0.
template <class F>
std::uint64_t Sum(const std::vector<ReceiptItem>& items, F field) {
  std::uint64_t s = 0;
  for (const ReceiptItem& it : items) s += field(it);
  return s;
}

}  // namespace

std::uint64_t Receipt::TotalVAT() const { return Sum(Items, [](const ReceiptItem& i) { return i.VAT; }); }
std::uint64_t Receipt::CalcTotalVAT() const { return OverwriteTotalVAT ? *OverwriteTotalVAT : TotalVAT(); }
std::uint64_t Receipt::TotalPrice() const { return Sum(Items, [](const ReceiptItem& i) { return i.Price; }); }
std::uint64_t Receipt::TotalDiscount() const { return Sum(Items, [](const ReceiptItem& i) { return i.Discount; }); }
std::uint64_t Receipt::TotalOther() const { return Sum(Items, [](const ReceiptItem& i) { return i.Other; }); }
std::int64_t Receipt::FinalPrice() const {
  // Subtracts unsigned and reads the result as signed: price 1000 less discount 1500 wraps to 2^64
  // - 500, which reads as -500.
  return static_cast<std::int64_t>(TotalPrice() - TotalDiscount() - TotalOther());
}
std::int64_t Receipt::TotalReceived() const { return static_cast<std::int64_t>(ReceivedCash + ReceivedCard); }
std::int64_t Receipt::Change() const {
  // Back to unsigned before subtracting, because signed overflow would be undefined. Received 2500
  // against a final price of 3000 gives -500.
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(TotalReceived()) - static_cast<std::uint64_t>(FinalPrice()));
}

// ---- writing ----

void Receipt::Build(detail::BodyWriter& w) const {
  // The order of these calls is the order of the elements in the body, which the receipt hash
  // covers, so moving one changes the hash.
  w.Number(tags::kReceivedCash, ReceivedCash, "received cash");
  w.Number(tags::kReceivedCard, ReceivedCard, "received card");
  w.Time(tags::kTime, Time);
  w.Number(tags::kType, static_cast<std::uint8_t>(Type), "type");
  w.Number(tags::kOperation, static_cast<std::uint8_t>(Operation), "operation");
  // A set zero is written too; an unset value leaves no element, which is how the reader tells the
  // two apart.
  if (OverwriteTotalVAT) w.Number(tags::kOverwriteTotalVAT, *OverwriteTotalVAT, "overwrite total vat");
  if (RefundInfo) {
    w.Open(tags::kRefundInfo);
    RefundInfo->Build(w);
    w.Close();
  }
  if (Location) {
    w.Open(tags::kLocation);
    Location->Build(w);
    w.Close();
  }
  for (const ReceiptItem& it : Items) {
    w.Open(tags::kItem);
    it.Build(w);
    w.Close();
  }
  if (ExtraInfo) {
    w.Open(tags::kExtraInfo);
    ExtraInfo->Build(w);
    w.Close();
  }
}

// ---- reading ----

namespace {

// Reads a nested record into `slot` (attached first, left partly filled on failure); its
// unknown paths join `found` only when it decoded.
template <class R>
auto NestedInto(std::optional<R>& slot, tlv::UTags& found, errors::Site msg) {
  // The closure refers to slot and found, so it must not outlive them; UnmarshalTLV uses it within
  // a single Read call.
  return [&slot, &found, msg](const tlv::TV& t) -> errors::Result<void> {
    slot.emplace();
    tlv::UTags inner;
    auto r = slot->UnmarshalTLV(t.TVs, t.Tag, inner);
    if (!r) return errors::Errorsfl(r.error(), msg.location, msg.format);
    found.insert(found.end(), inner.begin(), inner.end());
    return {};
  };
}

}  // namespace

errors::Result<void> Receipt::UnmarshalTLV(const tlv::TVS& children, std::uint8_t parent, tlv::UTags& found) {
  std::size_t items = 0;
  for (const tlv::TV& tv : children) items += tv.Tag == tags::kItem;
  // Reserves room for the new items at once. Items already in the receipt stay, and the decoded
  // ones go after them.
  Items.reserve(Items.size() + items);

  tlv::SingleTagReader rd;
  for (const tlv::TV& tv : children) {
    switch (tv.Tag) {
      case tags::kReceivedCash:
        // TRY leaves at the first failure, and fields read before it keep their new values.
        TRY(rd.Read(tv, detail::NumberInto(ReceivedCash, "bad received cash value %x")));
        break;
      case tags::kReceivedCard:
        TRY(rd.Read(tv, detail::NumberInto(ReceivedCard, "bad received card value %x")));
        break;
      case tags::kTime: TRY(rd.Read(tv, detail::TimeInto(Time, "bad time value %x"))); break;
      case tags::kType: TRY(rd.Read(tv, detail::NumberInto(Type, "bad type value %x"))); break;
      case tags::kOperation: TRY(rd.Read(tv, detail::NumberInto(Operation, "bad operation value %x"))); break;
      case tags::kOverwriteTotalVAT:
        TRY(rd.Read(tv, detail::NumberInto(OverwriteTotalVAT, "bad overwrite total vat value %x")));
        break;
      case tags::kRefundInfo:
        TRY(rd.Read(tv, [this](const tlv::TV& t) -> errors::Result<void> {
          RefundInfo.emplace();
          // Decode takes no list for unknown tags, so nothing from this record reaches found.
          auto r = RefundInfo->Decode(t.TVs);
          if (!r) return errors::Errorsf(r.error(), "failed to decode refund info struct");
          return {};
        }));
        break;
      case tags::kLocation:
        TRY(rd.Read(tv, NestedInto(Location, found, "failed to decode location struct")));
        break;
      case tags::kItem:
        TRY(rd.ReadMore(tv, [this, &found](const tlv::TV& t) -> errors::Result<void> {
          // Decoded in place; an item that fails is taken off again.
          ReceiptItem& item = Items.emplace_back(NewReceiptItem());
          tlv::UTags inner;
          auto r = item.UnmarshalTLV(t.TVs, t.Tag, inner);
          if (!r) {
            Items.pop_back();
            return errors::Errorsf(r.error(), "failed to decode receipt item struct");
          }
          found.insert(found.end(), inner.begin(), inner.end());
          return {};
        }));
        break;
      case tags::kExtraInfo:
        TRY(rd.Read(tv, NestedInto(ExtraInfo, found, "failed to decode extra info struct")));
        break;
      default:
        // The path is the parent's tag and this one: 0C directly under 8D is listed as 8d.0c.
        found.push_back(tlv::OID{parent, tv.Tag});
    }
  }
  return {};
}

// ---- validation ----

std::vector<errors::Error> Receipt::Validate() {
  std::vector<errors::Error> out;
  for (ReceiptItem& it : Items) it.ValidateInto(out);
  // The limit itself passes; one more would need a 17th digit, and a BCD8 holds 16.
  if (ReceivedCash > kMaxAmount) {
    out.push_back(errors::Errorsf(ErrIllegalDataFormat(), "receipt received cash value size %v shouldn't exceed %v",
                                  ReceivedCash, kMaxAmount));
  }
  if (ReceivedCard > kMaxAmount) {
    out.push_back(errors::Errorsf(ErrIllegalDataFormat(), "receipt received card value size %v shouldn't exceed %v",
                                  ReceivedCard, kMaxAmount));
  }
  // These add nothing to the returned list; they are run for the changes they make to the records.
  if (RefundInfo) RefundInfo->Validate();
  if (Location) Location->Validate();
  if (ExtraInfo) ExtraInfo->Validate();
  return out;
}

}  // namespace orvane::common::lib::receipt::receipt20
