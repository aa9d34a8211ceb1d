/*
 * Turns the buyer and payment extras into TLV elements and back, and cuts their texts to byte
 * limits. Build leaves out empty texts and zero numbers, and since UnmarshalTLV touches only
 * fields whose tags occur, a default record reads back the same. UnmarshalTLV does not reset the
 * record first, so a reused one keeps old values for absent tags. Build does not cut, so Validate
 * has to run before encoding for the limits to hold.
 */
#include "orvane/common/lib/receipt/receipt20/extra_info.h"

#include "orvane/common/lib/bcd/bcd.h"
#include "orvane/common/lib/receipt/receipt20/layout.h"

namespace orvane::common::lib::receipt::receipt20 {

void ExtraInfo::Build(detail::BodyWriter& w) const {
  const auto text = [&w](std::uint8_t tag, const std::string& s) {
    if (!s.empty()) w.Text(tag, s);
  };
  text(tags::kExtraTIN, TIN);
  text(tags::kExtraPINFL, PINFL);
  text(tags::kCarNumber, CarNumber);
  text(tags::kPhoneNumber, PhoneNumber);
  text(tags::kQRPaymentID, QRPaymentID);
  if (QRPaymentProvider != 0) w.Number(tags::kQRPaymentProvider, QRPaymentProvider, "qr payment provider");
  if (CashedOutFromCard != 0) w.Number(tags::kCashedOutFromCard, CashedOutFromCard, "cashed out from card");
  text(tags::kPPTID, PPTID);
  // The byte goes out raw through a one-element view of the member, not as a packed number, and
  // zero is written too.
  w.Bytes(tags::kCardType, std::span<const std::uint8_t>(&CardType, 1));
  text(tags::kCardNumber, CardNumber);
  text(tags::kExtraOther, Other);
}

namespace {

// A packed number, or 0 when the value is none.
template <class T>
auto LenientNumberInto(T& dst) {
  // The returned reader holds a reference to the field, so the field must outlive it; here it is
  // used within the same Read call.
  return [&dst](const tlv::TV& t) {
    auto n = bcd::NewBCD8(t.Value);
    dst = n ? static_cast<T>(n->ToLong()) : T{0};
    // Returning no error lets the loop go on to the next element even when the number was
    // unreadable.
    return errors::Error();
  };
}

}  // namespace

errors::Result<void> ExtraInfo::UnmarshalTLV(const tlv::TVS& children, std::uint8_t parent, tlv::UTags& found) {
  tlv::SingleTagReader rd;
  for (const tlv::TV& tv : children) {
    switch (tv.Tag) {
      case tags::kExtraTIN: TRY(rd.Read(tv, detail::TextInto(TIN))); break;
      case tags::kExtraPINFL: TRY(rd.Read(tv, detail::TextInto(PINFL))); break;
      case tags::kCarNumber: TRY(rd.Read(tv, detail::TextInto(CarNumber))); break;
      case tags::kPhoneNumber: TRY(rd.Read(tv, detail::TextInto(PhoneNumber))); break;
      case tags::kQRPaymentID: TRY(rd.Read(tv, detail::TextInto(QRPaymentID))); break;
      case tags::kQRPaymentProvider: TRY(rd.Read(tv, LenientNumberInto(QRPaymentProvider))); break;
      case tags::kCashedOutFromCard: TRY(rd.Read(tv, LenientNumberInto(CashedOutFromCard))); break;
      case tags::kPPTID: TRY(rd.Read(tv, detail::TextInto(PPTID))); break;
      case tags::kCardType:
        TRY(rd.Read(tv, [this](const tlv::TV& t) {
          // The check keeps index 0 from being read in an empty value.
          if (!t.Value.empty()) CardType = t.Value[0];
          return errors::Error();
        }));
        break;
      case tags::kCardNumber: TRY(rd.Read(tv, detail::TextInto(CardNumber))); break;
      case tags::kExtraOther: TRY(rd.Read(tv, detail::TextInto(Other))); break;
      default: found.push_back(tlv::OID{parent, tv.Tag});
    }
  }
  return {};
}

std::vector<errors::Error> ExtraInfo::Validate() {
  detail::TrimBytes(TIN, 9);
  detail::TrimBytes(PINFL, 14);
  detail::TrimBytes(CarNumber, 8);
  detail::TrimBytes(PhoneNumber, 13);
  detail::TrimBytes(QRPaymentID, 36);
  detail::TrimBytes(PPTID, 16);
  detail::TrimBytes(CardNumber, 16);
  detail::TrimBytes(Other, 32);
  return {};
}

}  // namespace orvane::common::lib::receipt::receipt20
