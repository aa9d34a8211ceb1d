// Validation of the older receipt records (contract in records.h).
#include "orvane/common/lib/receipt/field/field.h"
#include "orvane/common/lib/receipt/older/records.h"

namespace orvane::common::lib::receipt::older {

namespace {

using field::TrimBytes;

void Append(std::vector<errors::Error>& out, std::vector<errors::Error> more) {
  for (errors::Error& e : more) out.push_back(std::move(e));
}

}  // namespace

std::vector<errors::Error> CommissionInfo::Validate(const Format&) {
  TrimBytes(TIN, 9);
  TrimBytes(PINFL, 14);
  return {};
}

std::vector<errors::Error> Location::Validate(const Format&) { return {}; }

std::vector<errors::Error> RefundInfo::Validate(const Format&) { return {}; }

std::vector<errors::Error> ExtraInfo::Validate(const Format& f) {
  TrimBytes(TIN, 9);
  TrimBytes(PINFL, 14);
  TrimBytes(CarNumber, 8);
  TrimBytes(PhoneNumber, 12);
  if (f.ExtraQRPayment) TrimBytes(QRPaymentID, 36);
  if (f.ExtraCard) {
    TrimBytes(PPTID, 16);
    TrimBytes(CardNumber, 16);
  }
  TrimBytes(Other, 32);
  return {};
}

std::vector<errors::Error> ReceiptItem::Validate(const Format& f) {
  std::vector<errors::Error> out;
  if (Name.empty()) Name = "(empty)";
  field::CutRunes(Name, 63);
  TrimBytes(Barcode, 63);
  TrimBytes(Label, 63);
  TrimBytes(SPIC, 18);
  if (f.ItemPackageCode) TrimBytes(PackageCode, 20);

  const auto bad = [&out, &f](std::uint64_t v, errors::Site msg) {
    if (v > kMaxAmount) out.push_back(errors::Errorsfl(f.ErrIllegalDataFormat(), msg.location, msg.format, v, kMaxAmount));
  };
  bad(Price, "item price value %v shouldn't exceed %v");
  bad(Units, "item units value %v shouldn't exceed %v");
  bad(VAT, "item vat value size %v shouldn't exceed %v");
  bad(Amount, "item amount value size %v shouldn't exceed %v");
  bad(Discount, "item discount value size %v shouldn't exceed %v");
  bad(Other, "item other value size %v shouldn't exceed %v");
  // Discount + Other, exactly: a 64-bit sum would wrap for a record not made by decoding.
  const unsigned __int128 reduction = static_cast<unsigned __int128>(Discount) + Other;
  if (reduction > Price) {
    out.push_back(errors::Errorsf(f.ErrIllegalDataFormat(), "item total discount %v shouldn't exceed item price %v",
                                  field::DecimalText(reduction), Price));
  }
  if (CommissionInfo && f.ItemCommissionInfo) Append(out, CommissionInfo->Validate(f));
  return out;
}

std::vector<errors::Error> Receipt::Validate(const Format& f) {
  std::vector<errors::Error> out;
  for (ReceiptItem& it : Items) Append(out, it.Validate(f));
  if (ReceivedCash > kMaxAmount) {
    out.push_back(errors::Errorsf(f.ErrIllegalDataFormat(), "receipt received cash value size %v shouldn't exceed %v",
                                  ReceivedCash, kMaxAmount));
  }
  if (ReceivedCard > kMaxAmount) {
    out.push_back(errors::Errorsf(f.ErrIllegalDataFormat(), "receipt received card value size %v shouldn't exceed %v",
                                  ReceivedCard, kMaxAmount));
  }
  if (RefundInfo && f.RefundInfo) Append(out, RefundInfo->Validate(f));
  if (Location) Append(out, Location->Validate(f));
  if (ExtraInfo && f.ExtraInfo) Append(out, ExtraInfo->Validate(f));
  return out;
}

}  // namespace orvane::common::lib::receipt::older
