// Test support: writes older receipt bodies (formats 4 to 10) from the records, as a drive of
// that format would, for the decoders' tests and the full-receipt processors' fixtures.
//
// Only the fields the format carries are written, in the record's order; empty optional
// fields (absent optionals, empty texts, zero numbers except the item's price, VAT percent, VAT
// and amount) are left out. Numbers are the shortest packed form (bcd::NewBCD8fromLong(v)
// .Bytes()), times bcd::PackTime, item names the receipt code page.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "orvane/common/lib/bcd/bcd.h"
#include "orvane/common/lib/bcd/packed_time.h"
#include "orvane/common/lib/format/format.h"
#include "orvane/common/lib/receipt/older/records.h"
#include "orvane/common/lib/text/text2/text2.h"
#include "orvane/common/lib/tlv/tlv.h"

namespace orvane::common::lib::receipt::older::testing {

class BodyWriter {
 public:
  explicit BodyWriter(const Format& f) : f_(f) {}

  // The body: one element 8d holding the receipt's fields.
  std::vector<std::uint8_t> Body(const Receipt& r) {
    tlv::Builder b;
    b.Open(0x8d);
    Fields(b, r);
    b.Close();
    return *std::move(b).Finish();
  }

  // The receipt's fields, appended to an open element.
  void Fields(tlv::Builder& b, const Receipt& r) {
    if (r.ReceivedCash != 0) Number(b, 0x01, r.ReceivedCash);
    if (r.ReceivedCard != 0) Number(b, 0x02, r.ReceivedCard);
    b.Add(0x03, bcd::PackTime(r.Time));
    Number(b, 0x04, r.Type);
    if (r.OverwriteTotalVAT) Number(b, 0x0a, *r.OverwriteTotalVAT);
    if (r.RefundInfo && f_.RefundInfo) {
      const RefundInfo& x = *r.RefundInfo;
      b.Open(0x8d);
      if (x.TerminalID) b.Add(0x01, x.TerminalID->Bytes());
      Number(b, 0x02, x.ReceiptSeq);
      if (x.DateTime) b.Add(0x03, bcd::PackTime(*x.DateTime));
      if (!x.FiscalSign.empty()) b.Add(0x04, x.FiscalSign);
      b.Close();
    }
    if (r.Location) {
      b.Open(0x8e);
      b.Add(0x01, format::Sprintf("%f", r.Location->Longitude));
      b.Add(0x02, format::Sprintf("%f", r.Location->Latitude));
      b.Close();
    }
    for (const ReceiptItem& it : r.Items) {
      b.Open(0x8c);
      Item(b, it);
      b.Close();
    }
    if (r.ExtraInfo && f_.ExtraInfo) {
      const ExtraInfo& x = *r.ExtraInfo;
      b.Open(0x8f);
      Text(b, 0x01, x.TIN);
      Text(b, 0x02, x.PINFL);
      Text(b, 0x03, x.CarNumber);
      Text(b, 0x04, x.PhoneNumber);
      if (f_.ExtraQRPayment) {
        Text(b, 0x05, x.QRPaymentID);
        if (x.QRPaymentProvider != 0) Number(b, 0x06, x.QRPaymentProvider);
      }
      if (f_.ExtraCashedOut && x.CashedOutFromCard != 0) Number(b, 0x07, x.CashedOutFromCard);
      if (f_.ExtraCard) {
        Text(b, 0x08, x.PPTID);
        b.Add(0x09, std::vector<std::uint8_t>{x.CardType});
        Text(b, 0x0b, x.CardNumber);
      }
      Text(b, 0x0a, x.Other);
      b.Close();
    }
  }

  // An item's fields, appended to an open element 8c.
  void Item(tlv::Builder& b, const ReceiptItem& it) {
    if (!it.Name.empty()) b.Add(0x01, text::text2::Codec().Encode(it.Name));
    Text(b, 0x02, it.Barcode);
    Text(b, 0x03, it.Label);
    Text(b, 0x04, it.SPIC);
    if (it.Units != 0) Number(b, 0x05, it.Units);
    if (f_.ItemPackageCode) Text(b, 0x11, it.PackageCode);
    if (f_.ItemOwnerType && it.OwnerType) Number(b, 0x12, *it.OwnerType);
    Number(b, 0x06, it.Price);
    Number(b, 0x07, it.VATPercent);
    Number(b, 0x08, it.VAT);
    Number(b, 0x09, it.Amount);
    if (it.Discount != 0) Number(b, 0x0a, it.Discount);
    if (it.Other != 0) Number(b, 0x0b, it.Other);
    if (f_.ItemCommissionTIN) Text(b, 0x0c, it.CommissionTIN);
    if (f_.ItemCommissionInfo && it.CommissionInfo) {
      b.Open(0x81);
      Text(b, 0x01, it.CommissionInfo->TIN);
      Text(b, 0x02, it.CommissionInfo->PINFL);
      b.Close();
    }
  }

  static void Number(tlv::Builder& b, std::uint8_t tag, std::uint64_t v) {
    const bcd::BCD8 n = bcd::NewBCD8fromLong(v);
    b.Add(tag, n.Bytes());
  }
  static void Text(tlv::Builder& b, std::uint8_t tag, const std::string& s) {
    if (!s.empty()) b.Add(tag, s);
  }

 private:
  const Format& f_;
};

// An item of `price` with 12% VAT, quantity 1.000, with barcode, SPIC and package code.
inline ReceiptItem SampleItem(std::string name, std::uint64_t price) {
  ReceiptItem it;
  it.Name = std::move(name);
  it.Barcode = "4780000000017";
  it.SPIC = "10202001001000000";
  it.Units = 1;
  it.PackageCode = "1503284";
  it.Price = price;
  it.VATPercent = 12;
  it.VAT = price * 12 / 112;
  it.Amount = 1000;
  return it;
}

}  // namespace orvane::common::lib::receipt::older::testing
