// The JSON receipt that the POS application posts to /FiscalDrive/Receipt/GetTXID/:FactoryID,
// with its items, refund reference, location, extra and commission information.
//
// Money is in integer hundredths and item quantities in thousandths. JSON keys equal the field
// names, in declaration order. Each record's field table below gives, per field, its
// validation rules (checked by quorvel/valid before the receipt is encoded) and whether the
// JSON form leaves it out when empty (see orvane/common/lib/jsonfields).
//
// Records are plain values: copyable, not synchronised.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "quorvel/dto/json.h"

namespace quorvel::dto {

// The commission agent of an item.
struct CommissionInfo {
  static constexpr std::string_view kKind = "CommissionInfo";
  static constexpr std::string_view kPackage = kDtoPackage;
  std::string TIN;    // empty or 9 digits
  std::string PINFL;  // empty or 14 digits
};

template <class V, class R>
  requires std::is_same_v<std::remove_const_t<R>, CommissionInfo>
void Fields(V& v, R& r) {
  v("TIN", r.TIN, "isValidTIN", kOmitEmpty);
  v("PINFL", r.PINFL, "isValidPINFL", kOmitEmpty);
}

// The receipt that a refund refers to.
struct RefundInfo {
  static constexpr std::string_view kKind = "RefundInfo";
  static constexpr std::string_view kPackage = kDtoPackage;
  std::string TerminalID;      // 14-character terminal id text
  std::uint64_t ReceiptSeq = 0;
  std::string DateTime;        // 14 digits: year, month, day, hour, minute, second
  std::string FiscalSign;      // the 12 digits of the refunded receipt's fiscal sign
};

template <class V, class R>
  requires std::is_same_v<std::remove_const_t<R>, RefundInfo>
void Fields(V& v, R& r) {
  v("TerminalID", r.TerminalID, "required,isTerminalID");
  v("ReceiptSeq", r.ReceiptSeq, "required,lte=9999999999999999");
  v("DateTime", r.DateTime, "required,isDateTimeNS");
  v("FiscalSign", r.FiscalSign, "required");
}

struct Location {
  static constexpr std::string_view kKind = "Location";
  static constexpr std::string_view kPackage = kDtoPackage;
  double Latitude = 0;
  double Longitude = 0;
};

template <class V, class R>
  requires std::is_same_v<std::remove_const_t<R>, Location>
void Fields(V& v, R& r) {
  v("Latitude", r.Latitude, "required");
  v("Longitude", r.Longitude, "required");
}

struct ExtraInfo {
  static constexpr std::string_view kKind = "ExtraInfo";
  static constexpr std::string_view kPackage = kDtoPackage;
  std::string TIN;
  std::string PINFL;
  std::string CarNumber;
  std::string PhoneNumber;  // empty or "998" and 9 digits
  std::string QRPaymentID;
  std::uint16_t QRPaymentProvider = 0;
  std::uint64_t CashedOutFromCard = 0;
  std::string PPTID;
  std::uint8_t CardType = 0;
  std::string CardNumber;
  std::string Other;
};

template <class V, class R>
  requires std::is_same_v<std::remove_const_t<R>, ExtraInfo>
void Fields(V& v, R& r) {
  v("TIN", r.TIN, "isValidTIN", kOmitEmpty);
  v("PINFL", r.PINFL, "isValidPINFL", kOmitEmpty);
  v("CarNumber", r.CarNumber, "", kOmitEmpty);
  v("PhoneNumber", r.PhoneNumber, "isValidPhoneNumber", kOmitEmpty);
  v("QRPaymentID", r.QRPaymentID, "", kOmitEmpty);
  v("QRPaymentProvider", r.QRPaymentProvider, "", kOmitEmpty);
  v("CashedOutFromCard", r.CashedOutFromCard, "omitempty,lte=9999999999999999", kOmitEmpty);
  v("PPTID", r.PPTID, "", kOmitEmpty);
  v("CardType", r.CardType, "", kOmitEmpty);
  v("CardNumber", r.CardNumber, "", kOmitEmpty);
  v("Other", r.Other, "", kOmitEmpty);
}

struct ReceiptItem {
  static constexpr std::string_view kKind = "ReceiptItem";
  static constexpr std::string_view kPackage = kDtoPackage;
  std::string Name;
  std::string Barcode;
  std::string Label;
  std::vector<std::string> Labels;
  std::string SPIC;
  std::uint64_t Units = 0;
  std::string PackageCode;
  std::optional<std::uint8_t> OwnerType;
  std::uint64_t Price = 0;
  std::uint8_t VATPercent = 0;
  std::uint64_t VAT = 0;
  std::uint64_t Amount = 0;  // quantity in thousandths
  std::uint64_t Discount = 0;
  std::uint64_t Other = 0;
  std::optional<::quorvel::dto::CommissionInfo> CommissionInfo;
};

template <class V, class R>
  requires std::is_same_v<std::remove_const_t<R>, ReceiptItem>
void Fields(V& v, R& r) {
  v("Name", r.Name, "required,min=1");
  v("Barcode", r.Barcode, "", kOmitEmpty);
  v("Label", r.Label, "", kOmitEmpty);
  v("Labels", r.Labels, "", kOmitEmpty);
  v("SPIC", r.SPIC, "", kOmitEmpty);
  v("Units", r.Units);
  v("PackageCode", r.PackageCode, "", kOmitEmpty);
  v("OwnerType", r.OwnerType, "", kOmitEmpty);
  v("Price", r.Price, "required,lte=9999999999999999");
  v("VATPercent", r.VATPercent, "lte=99");
  v("VAT", r.VAT, "lte=999999999999");
  v("Amount", r.Amount, "required,lte=999999999999");
  v("Discount", r.Discount, "omitempty,lte=9999999999999999");
  v("Other", r.Other, "omitempty,lte=9999999999999999");
  v("CommissionInfo", r.CommissionInfo, "omitempty", kOmitEmpty);
}

struct Receipt {
  static constexpr std::string_view kKind = "Receipt";
  static constexpr std::string_view kPackage = kDtoPackage;
  std::uint64_t ReceivedCash = 0;
  std::uint64_t ReceivedCard = 0;
  std::string Time;  // "YYYY-MM-DD hh:mm:ss" in local time
  std::optional<std::uint64_t> OverwriteTotalVAT;
  std::uint8_t Type = 0;       // 0 Purchase, 1 Advance, 2 Credit
  std::uint8_t Operation = 0;  // 0 Sale, 1 Refund
  std::optional<::quorvel::dto::RefundInfo> RefundInfo;
  std::optional<::quorvel::dto::Location> Location;
  // Absent (JSON null or no key) is told apart from present and empty; null elements are kept.
  std::optional<std::vector<std::optional<ReceiptItem>>> Items;
  std::optional<::quorvel::dto::ExtraInfo> ExtraInfo;
};

template <class V, class R>
  requires std::is_same_v<std::remove_const_t<R>, Receipt>
void Fields(V& v, R& r) {
  v("ReceivedCash", r.ReceivedCash, "lte=9999999999999999");
  v("ReceivedCard", r.ReceivedCard, "lte=9999999999999999");
  v("Time", r.Time, "required,isDateTime");
  v("OverwriteTotalVAT", r.OverwriteTotalVAT, "omitempty,lte=9999999999999999", kOmitEmpty);
  v("Type", r.Type, "gte=0,lte=2");
  v("Operation", r.Operation, "gte=0,lte=1");
  v("RefundInfo", r.RefundInfo, "omitempty", kOmitEmpty);
  v("Location", r.Location, "", kOmitEmpty);
  v("Items", r.Items, "required,dive");
  v("ExtraInfo", r.ExtraInfo, "omitempty", kOmitEmpty);
}

}  // namespace quorvel::dto
