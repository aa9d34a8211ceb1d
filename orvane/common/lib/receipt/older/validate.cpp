// Validation of the older receipt records (contract in records.h).
#include "orvane/common/lib/receipt/field/field.h"
#include "orvane/common/lib/receipt/older/records.h"

namespace orvane::common::lib::receipt::older {

namespace {

using field::TrimBytes;

// Moves the errors to the end of the list in their order, so a nested record's problems follow
// those already found.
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
  // The format flag alone decides this cut; with it off, the text keeps its full length, and the
  // same holds for the two card texts below.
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
  // A null pointer takes the place of the package code when the format has none.
  field::CutItemTexts(Name, Barcode, SPIC, f.ItemPackageCode ? &PackageCode : nullptr);
  TrimBytes(Label, 63);
  field::CheckItemAmounts({Price, Units, VAT, Amount, Discount, Other}, kMaxAmount, f.ErrIllegalDataFormat, out);
  // Both the record and the format flag are needed; otherwise a commission record that is present
  // stays uncut.
  if (CommissionInfo && f.ItemCommissionInfo) Append(out, CommissionInfo->Validate(f));
  return out;
}

// No problem ends the call early: item errors come first in line order, then cash, card and the
// nested records.
std::vector<errors::Error> Receipt::Validate(const Format& f) {
  std::vector<errors::Error> out;
  for (ReceiptItem& it : Items) Append(out, it.Validate(f));
  // The limit itself is accepted; only a larger value is reported, and it is left unchanged.
  if (ReceivedCash > kMaxAmount) {
    out.push_back(errors::Errorsf(f.ErrIllegalDataFormat(), "receipt received cash value size %v shouldn't exceed %v",
                                  ReceivedCash, kMaxAmount));
  }
  if (ReceivedCard > kMaxAmount) {
    out.push_back(errors::Errorsf(f.ErrIllegalDataFormat(), "receipt received card value size %v shouldn't exceed %v",
                                  ReceivedCard, kMaxAmount));
  }
  if (RefundInfo && f.RefundInfo) Append(out, RefundInfo->Validate(f));
  // Unlike its neighbours, the location depends on no format flag, only on being present.
  if (Location) Append(out, Location->Validate(f));
  if (ExtraInfo && f.ExtraInfo) Append(out, ExtraInfo->Validate(f));
  return out;
}

}  // namespace orvane::common::lib::receipt::older
