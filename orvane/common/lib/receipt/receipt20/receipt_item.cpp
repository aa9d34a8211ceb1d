/*
 * Turns one receipt item into tagged elements and back, and applies its size limits. Build emits
 * elements in a fixed order and omits ones such as an empty barcode or a zero discount.
 * UnmarshalTLV fills a record from decoded elements and collects unknown tags instead of failing
 * on them. Validate shortens texts in place and reports bad amounts; Build writes texts as they
 * stand, so the length limits hold only if Validate ran first.
 */
#include "orvane/common/lib/receipt/receipt20/receipt_item.h"

#include "orvane/common/lib/receipt/receipt20/layout.h"
#include "orvane/common/lib/receipt/receipt20/sentinels.h"
#include "orvane/common/lib/text/text2/text2.h"

namespace orvane::common::lib::receipt::receipt20 {

// The unsigned subtraction may wrap; the cast turns the wrapped value negative: price 0 with Other
// 7 gives -7.
std::int64_t ReceiptItem::FinalPrice() const { return static_cast<std::int64_t>(Price - Discount - Other); }

void ReceiptItem::Build(detail::BodyWriter& w) const {
  if (!Name.empty()) w.Bytes(tags::kName, text::text2::Codec().Encode(Name));
  if (!Barcode.empty()) w.Text(tags::kBarcode, Barcode);
  // An empty label still gets its own element, so the number of labels is kept.
  for (const std::string& l : Labels) w.Text(tags::kLabel, l);
  if (!SPIC.empty()) w.Text(tags::kSPIC, SPIC);
  if (Units != 0) w.Number(tags::kUnits, Units, "item units");
  if (!PackageCode.empty()) w.Text(tags::kPackageCode, PackageCode);
  // Presence decides here, not value: owner type 0 is written, while units 0 is omitted and reads
  // back as the default 0.
  if (OwnerType) w.Number(tags::kOwnerType, *OwnerType, "item owner type");
  w.Number(tags::kPrice, Price, "item price");
  w.Number(tags::kVATPercent, VATPercent, "item vat percent");
  w.Number(tags::kVAT, VAT, "item vat");
  w.Number(tags::kAmount, Amount, "item amount");
  if (Discount != 0) w.Number(tags::kDiscount, Discount, "item discount");
  if (Other != 0) w.Number(tags::kOther, Other, "item other");
  if (CommissionInfo) {
    w.Open(tags::kCommissionInfo);
    CommissionInfo->Build(w);
    w.Close();
  }
}

errors::Result<void> ReceiptItem::UnmarshalTLV(const tlv::TVS& children, std::uint8_t parent, tlv::UTags& found) {
  // Declared outside the loop because it remembers the tags seen: Read refuses a repeated tag,
  // ReadMore accepts it.
  tlv::SingleTagReader rd;
  for (const tlv::TV& tv : children) {
    switch (tv.Tag) {
      case tags::kName:
        TRY(rd.Read(tv, [this](const tlv::TV& t) {
          Name = text::text2::Codec().Decode(t.Value);
          return errors::Error();
        }));
        break;
      case tags::kBarcode: TRY(rd.Read(tv, detail::TextInto(Barcode))); break;
      case tags::kLabel:
        TRY(rd.ReadMore(tv, [this](const tlv::TV& t) {
          Labels.emplace_back(detail::AsText(t.Value));
          return errors::Error();
        }));
        break;
      case tags::kSPIC: TRY(rd.Read(tv, detail::TextInto(SPIC))); break;
      case tags::kUnits: TRY(rd.Read(tv, detail::NumberInto(Units, "bad units value %x"))); break;
      case tags::kPackageCode: TRY(rd.Read(tv, detail::TextInto(PackageCode))); break;
      case tags::kOwnerType: TRY(rd.Read(tv, detail::NumberInto(OwnerType, "bad owner type value %x"))); break;
      case tags::kPrice: TRY(rd.Read(tv, detail::NumberInto(Price, "bad price value %x"))); break;
      case tags::kVATPercent: TRY(rd.Read(tv, detail::NumberInto(VATPercent, "bad vat percent value %x"))); break;
      case tags::kVAT: TRY(rd.Read(tv, detail::NumberInto(VAT, "bad vat value %x"))); break;
      case tags::kAmount: TRY(rd.Read(tv, detail::NumberInto(Amount, "bad amount value %x"))); break;
      case tags::kDiscount: TRY(rd.Read(tv, detail::NumberInto(Discount, "bad discount value %x"))); break;
      case tags::kOther: TRY(rd.Read(tv, detail::NumberInto(Other, "bad other value %x"))); break;
      case tags::kCommissionInfo:
        TRY(rd.Read(tv, [this, &found](const tlv::TV& t) -> errors::Result<void> {
          CommissionInfo.emplace();
          // The agent's unknown tags join found only after success, so a failed decode adds none
          // of them.
          tlv::UTags inner;
          auto r = CommissionInfo->UnmarshalTLV(t.TVs, t.Tag, inner);
          if (!r) return errors::Errorsf(r.error(), "failed to decode commission into struct");
          found.insert(found.end(), inner.begin(), inner.end());
          return {};
        }));
        break;
      default:
        found.push_back(tlv::OID{parent, tv.Tag});
    }
  }
  return {};
}

std::vector<errors::Error> ReceiptItem::Validate() {
  std::vector<errors::Error> out;
  ValidateInto(out);
  return out;
}

void ReceiptItem::ValidateInto(std::vector<errors::Error>& out) {
  detail::CutItemTexts(Name, Barcode, SPIC, &PackageCode);
  for (std::string& l : Labels) detail::TrimBytes(l, 85);
  // Values are matched by position, so swapping two would still compile but report the wrong
  // field.
  detail::CheckItemAmounts({Price, Units, VAT, Amount, Discount, Other}, kMaxAmount, ErrIllegalDataFormat, out);
  if (CommissionInfo) CommissionInfo->Validate();
}

}  // namespace orvane::common::lib::receipt::receipt20
