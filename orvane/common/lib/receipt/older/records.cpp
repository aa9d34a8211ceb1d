/*
 * Turns the parsed TLV children of a receipt body into typed records. Control starts in
 * Receipt::Decode, which walks its children once and passes nested containers down to the other
 * records' Decode, so the calls follow the shape of the element tree. Each Decode pairs a tag with
 * a setter that writes straight into a member, and runs it through a tag reader of its own. The
 * Format is handed down unchanged and its flags decide which tags are looked at. The first failure
 * leaves through TRY and gains one context message for each container it passes on the way out.
 */
#include "orvane/common/lib/receipt/older/records.h"

#include "orvane/common/lib/bcd/bcd.h"
#include "orvane/common/lib/receipt/field/field.h"
#include "orvane/common/lib/text/text2/text2.h"

namespace orvane::common::lib::receipt::older {

namespace {

using field::BytesInto;
using field::FloatInto;
using field::NumberInto;
using field::TerminalIDInto;
using field::TextInto;
using field::TimeInto;

// A number that becomes 0, without error, when the packed reader refuses it.
template <class T>
auto LenientNumberInto(T& dst) {
  // The setter holds dst by reference, so it may only run while the record lives; here it is used
  // up inside the same rd.Read call.
  return [&dst](const tlv::TV& t) {
    auto n = bcd::NewBCD8(t.Value);
    // A value with a digit above 9 or with more than 8 bytes gives 0. A readable one is cut to T:
    // 70000 in a 16-bit field becomes 4464.
    dst = n ? field::Narrow<T>(n->ToLong()) : T{0};
    return errors::Error();
  };
}

// A nested record: attached first, then decoded from the element's children; a failure gets
// the container's context.
template <class R>
auto RecordInto(std::optional<R>& dst, const Format& f, errors::Site msg) {
  // The return type is spelled out because the two returns differ, an error and an empty success.
  return [&dst, &f, msg](const tlv::TV& t) -> errors::Result<void> {
    // Creating the record before decoding is what makes an empty container count as present, with
    // default fields. After a failure the partly filled record stays in dst.
    dst.emplace();
    auto r = dst->Decode(f, t.TVs);
    if (!r) return errors::Errorsfl(r.error(), msg.location, msg.format);
    return {};
  };
}

}  // namespace

errors::Result<void> CommissionInfo::Decode(const Format&, const tlv::TVS& children) {
  // A reader per call keeps the duplicate check within one record, so two items may both carry the
  // same tag.
  tlv::SingleTagReader rd;
  for (const tlv::TV& tv : children) {
    switch (tv.Tag) {
      case 0x01: TRY(rd.Read(tv, TextInto(TIN))); break;
      case 0x02: TRY(rd.Read(tv, TextInto(PINFL))); break;
      default: break;
    }
  }
  return {};
}

errors::Result<void> Location::Decode(const Format&, const tlv::TVS& children) {
  // Both coordinates are optional here: a missing one stays 0 and raises no error.
  tlv::SingleTagReader rd;
  for (const tlv::TV& tv : children) {
    switch (tv.Tag) {
      case 0x01: TRY(rd.Read(tv, FloatInto(Longitude, "bad longitude value"))); break;
      case 0x02: TRY(rd.Read(tv, FloatInto(Latitude, "bad latitude value"))); break;
      default: break;
    }
  }
  return {};
}

errors::Result<void> RefundInfo::Decode(const Format&, const tlv::TVS& children) {
  tlv::SingleTagReader rd;
  for (const tlv::TV& tv : children) {
    switch (tv.Tag) {
      case 0x01: TRY(rd.Read(tv, TerminalIDInto(TerminalID, "bad terminal id value %x"))); break;
      case 0x02: TRY(rd.Read(tv, NumberInto(ReceiptSeq, "bad receipt seq value %x"))); break;
      case 0x03: TRY(rd.Read(tv, TimeInto(DateTime, "bad date time value %x"))); break;
      case 0x04: TRY(rd.Read(tv, BytesInto(FiscalSign))); break;
      default: break;
    }
  }
  return {};
}

errors::Result<void> ExtraInfo::Decode(const Format& f, const tlv::TVS& children) {
  tlv::SingleTagReader rd;
  for (const tlv::TV& tv : children) {
    switch (tv.Tag) {
      case 0x01: TRY(rd.Read(tv, TextInto(TIN))); break;
      case 0x02: TRY(rd.Read(tv, TextInto(PINFL))); break;
      case 0x03: TRY(rd.Read(tv, TextInto(CarNumber))); break;
      case 0x04: TRY(rd.Read(tv, TextInto(PhoneNumber))); break;
      case 0x05:
        // The flag is tested before the reader sees the element. In a format without this tag a
        // bad or repeated value therefore passes unnoticed instead of failing.
        if (f.ExtraQRPayment) TRY(rd.Read(tv, TextInto(QRPaymentID)));
        break;
      case 0x06:
        if (f.ExtraQRPayment) TRY(rd.Read(tv, LenientNumberInto(QRPaymentProvider)));
        break;
      case 0x07:
        if (f.ExtraCashedOut) TRY(rd.Read(tv, LenientNumberInto(CashedOutFromCard)));
        break;
      case 0x08:
        if (f.ExtraCard) TRY(rd.Read(tv, TextInto(PPTID)));
        break;
      case 0x09:
        if (f.ExtraCard) {
          TRY(rd.Read(tv, [this](const tlv::TV& t) {
            // Only the first byte counts: 07 09 ff gives 7. An empty value leaves the member as it
            // was, 0 in a fresh record.
            if (!t.Value.empty()) CardType = t.Value[0];
            return errors::Error();
          }));
        }
        break;
      case 0x0b:
        if (f.ExtraCard) TRY(rd.Read(tv, TextInto(CardNumber)));
        break;
      case 0x0a: TRY(rd.Read(tv, TextInto(Other))); break;
      default: break;
    }
  }
  return {};
}

errors::Result<void> ReceiptItem::Decode(const Format& f, const tlv::TVS& children) {
  tlv::SingleTagReader rd;
  for (const tlv::TV& tv : children) {
    switch (tv.Tag) {
      case 0x01:
        // The name alone is converted from the receipt code page; the other texts of an item go
        // through TextInto. This setter returns no error of its own.
        TRY(rd.Read(tv, [this](const tlv::TV& t) {
          Name = text::text2::Codec().Decode(t.Value);
          return errors::Error();
        }));
        break;
      case 0x02: TRY(rd.Read(tv, TextInto(Barcode))); break;
      case 0x03: TRY(rd.Read(tv, TextInto(Label))); break;
      case 0x04: TRY(rd.Read(tv, TextInto(SPIC))); break;
      case 0x05: TRY(rd.Read(tv, NumberInto(Units, "bad units value %x"))); break;
      case 0x11:
        if (f.ItemPackageCode) TRY(rd.Read(tv, TextInto(PackageCode)));
        break;
      case 0x12:
        if (f.ItemOwnerType) TRY(rd.Read(tv, NumberInto(OwnerType, "bad owner type value %x")));
        break;
      case 0x06: TRY(rd.Read(tv, NumberInto(Price, "bad price value %x"))); break;
      case 0x07: TRY(rd.Read(tv, NumberInto(VATPercent, "bad vat percent value %x"))); break;
      case 0x08: TRY(rd.Read(tv, NumberInto(VAT, "bad vat value %x"))); break;
      case 0x09: TRY(rd.Read(tv, NumberInto(Amount, "bad amount value %x"))); break;
      case 0x0a: TRY(rd.Read(tv, NumberInto(Discount, "bad discount value %x"))); break;
      case 0x0b: TRY(rd.Read(tv, NumberInto(Other, "bad other value %x"))); break;
      case 0x0c:
        if (f.ItemCommissionTIN) TRY(rd.Read(tv, TextInto(CommissionTIN)));
        break;
      case 0x81:
        if (f.ItemCommissionInfo) {
          TRY(rd.Read(tv, RecordInto(CommissionInfo, f, "failed to decode commission into struct")));
        }
        break;
      default: break;
    }
  }
  return {};
}

errors::Result<void> Receipt::Decode(const Format& f, const tlv::TVS& children) {
  tlv::SingleTagReader rd;
  for (const tlv::TV& tv : children) {
    switch (tv.Tag) {
      case 0x01: TRY(rd.Read(tv, NumberInto(ReceivedCash, "bad received cash value %x"))); break;
      case 0x02: TRY(rd.Read(tv, NumberInto(ReceivedCard, "bad received card value %x"))); break;
      case 0x03: TRY(rd.Read(tv, TimeInto(Time, "bad time value %x"))); break;
      case 0x04: TRY(rd.Read(tv, NumberInto(Type, "bad type value %x"))); break;
      case 0x0a: TRY(rd.Read(tv, NumberInto(OverwriteTotalVAT, "bad overwrite total vat value %x"))); break;
      // The same tag number as the body's outer element, told apart by depth: here it is a child
      // of that element and holds the refund info.
      case 0x8d:
        if (f.RefundInfo) TRY(rd.Read(tv, RecordInto(RefundInfo, f, "failed to decode refund info struct")));
        break;
      case 0x8e: TRY(rd.Read(tv, RecordInto(Location, f, "failed to decode location struct"))); break;
      case 0x8f:
        if (f.ExtraInfo) TRY(rd.Read(tv, RecordInto(ExtraInfo, f, "failed to decode extra info struct")));
        break;
      case 0x8c: {
        // Items repeat: no tag reader.
        ReceiptItem item;
        // Decoding into a local and moving it afterwards keeps half-read items out of Items, while
        // those read earlier stay. The container's context is added by hand because RecordInto
        // serves optional members, not a list.
        auto r = item.Decode(f, tv.TVs);
        if (!r) return errors::Errorsf(r.error(), "failed to decode receipt item struct");
        Items.push_back(std::move(item));
        break;
      }
      default: break;
    }
  }
  return {};
}

}  // namespace orvane::common::lib::receipt::older
