// The operator's JSON receipt documents of the older receipt files (record versions 3 to 8 and
// 10: packages `post3` .. `post8`, `post10`), written once. The versions differ only in a few
// members; a `Shape` names them, and each record below is a template over the shape whose field
// table (`Fields`, in the convention of orvane/common/lib/jsonfields) lists exactly the members
// of that version. A member a shape lacks has the empty type `Absent`: it takes no room, cannot
// be assigned a value, and is in no field table. Each version's package states its shape
// (`kShape`) as what it adds to the version before (`Shape::With`) and names the document
// `JsonReceiptInfo`; the other records of the version are `JsonReceipt<kShape>` and so on.
//
// Field tables: members in declaration order, which is the order in the JSON text; "omit" marks
// a member left out when empty (0, "", empty list, absent optional), every other member is
// always written. The operator's JSON writer (post/writer) encodes them.
//
//   JsonReceiptInfo  DataSource (1), Version, TerminalID (14-character text form), ReceiptSeq,
//                    FiscalSignHash omit, SenderInfo omit, Number, Count, Receipt,
//                    ClientTCPAddress omit, ProtoVersion, AppletVersion ("%04x")
//   JsonReceipt      Items omit, ReceivedCash, ReceivedCard, TotalVAT, OverwriteTotalVAT omit,
//                    IsRefund, Time ("2024-01-31 09:04:05"), ReceiptType, RefundInfo omit [R],
//                    Location omit, ExtraInfo omit [R]
//   JsonReceiptItem  Name, Barcode omit, Label omit, SPIC omit, Units, PackageCode omit [P],
//                    OwnerType [O], Price, VATPercent, VAT, Amount, Discount, Other,
//                    CommissionTIN omit [not C], CommissionInfo omit [C]
//   JsonExtraInfo    TIN, PINFL, CarNumber, PhoneNumber, QRPaymentID [Q], QRPaymentProvider [Q],
//                    CashedOutFromCard [K], PPTID [D], CardType [D, always written],
//                    CardNumber [D], Other; all omit but CardType
//   and the records of post/members, the same in every version: JsonCommissionInfo TIN,
//                    PINFL;  JsonRefundInfo TerminalID, ReceiptSeq, DateTime, FiscalSign
//                    (texts, all always written);  JsonLocation Latitude, Longitude;
//                    JsonSenderInfo Name omit, SN omit, Version omit;  JsonClientTCPAddress IP, Port
//
//   record  file     C commission  R refund and   P package  Q QR       K cashed  O owner  D card
//   version version  object        extra info     code       payment    out       type     members
//     3       1        -             -              -          -          -         -        -
//     4       5        x             x              -          -          -         -        -
//     5       6        x             x              x          -          -         -        -
//     6       7        x             x              x          x          -         -        -
//     7       8        x             x              x          x          x         -        -
//     8       9        x             x              x          x          x         x        -
//    10      10        x             x              x          x          x         x        x
//
// Thread safety: plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "orvane/common/lib/jsonfields/jsonfields.h"
#include "orvane/common/lib/post/members/members.h"

namespace orvane::common::lib::post::shape {

using ::orvane::common::lib::jsonfields::kOmitEmpty;

// The members by which the record versions differ.
struct Shape {
  int Version = 0;              // the document's `Version`, in decimal
  bool CommissionInfo = false;  // item commission agent as an object; else the CommissionTIN text
  bool RefundExtra = false;     // the receipt's RefundInfo and ExtraInfo
  bool PackageCode = false;     // item PackageCode
  bool QRPayment = false;       // extra QRPaymentID and QRPaymentProvider
  bool CashedOut = false;       // extra CashedOutFromCard
  bool OwnerType = false;       // item OwnerType (99 when the item has none)
  bool Card = false;            // extra PPTID, CardType (always written) and CardNumber

  // This shape as record version `version` with the members `added` (pointers to the flags
  // above) as well: each version states what it adds to the one before.
  template <class... Flag>
  constexpr Shape With(int version, Flag... added) const {
    Shape s = *this;
    s.Version = version;
    ((s.*added = true), ...);
    return s;
  }
};

// A member the shape lacks.
struct Absent {
  friend bool operator==(const Absent&, const Absent&) = default;
};
template <bool Has, class T>
using If = std::conditional_t<Has, T, Absent>;

// Whether R (const or not) is the record template T of some shape.
template <class R, template <Shape> class T>
concept RecordOf = requires { std::remove_const_t<R>::kShape; } &&
                   std::is_same_v<std::remove_const_t<R>, T<std::remove_const_t<R>::kShape>>;

// --- Records the same in every version (post/members).

using ::orvane::common::lib::post::members::JsonClientTCPAddress;
using ::orvane::common::lib::post::members::JsonCommissionInfo;
using ::orvane::common::lib::post::members::JsonLocation;
using ::orvane::common::lib::post::members::JsonRefundInfo;
using ::orvane::common::lib::post::members::JsonSenderInfo;

// --- Records by shape.

template <Shape S>
struct JsonExtraInfo {
  static constexpr std::string_view kKind = "JsonExtraInfo";
  static constexpr Shape kShape = S;
  std::string TIN;
  std::string PINFL;
  std::string CarNumber;
  std::string PhoneNumber;
  [[no_unique_address]] If<S.QRPayment, std::string> QRPaymentID{};
  [[no_unique_address]] If<S.QRPayment, std::uint16_t> QRPaymentProvider{};
  [[no_unique_address]] If<S.CashedOut, std::uint64_t> CashedOutFromCard{};
  [[no_unique_address]] If<S.Card, std::string> PPTID{};
  [[no_unique_address]] If<S.Card, std::uint8_t> CardType{};
  [[no_unique_address]] If<S.Card, std::string> CardNumber{};
  std::string Other;
  friend bool operator==(const JsonExtraInfo&, const JsonExtraInfo&) = default;
};
template <class V, class R>
  requires RecordOf<R, JsonExtraInfo>
void Fields(V& v, R& r) {
  constexpr Shape S = std::remove_const_t<R>::kShape;
  v("TIN", r.TIN, "", kOmitEmpty);
  v("PINFL", r.PINFL, "", kOmitEmpty);
  v("CarNumber", r.CarNumber, "", kOmitEmpty);
  v("PhoneNumber", r.PhoneNumber, "", kOmitEmpty);
  if constexpr (S.QRPayment) {
    v("QRPaymentID", r.QRPaymentID, "", kOmitEmpty);
    v("QRPaymentProvider", r.QRPaymentProvider, "", kOmitEmpty);
  }
  if constexpr (S.CashedOut) v("CashedOutFromCard", r.CashedOutFromCard, "", kOmitEmpty);
  if constexpr (S.Card) {
    v("PPTID", r.PPTID, "", kOmitEmpty);
    v("CardType", r.CardType);
    v("CardNumber", r.CardNumber, "", kOmitEmpty);
  }
  v("Other", r.Other, "", kOmitEmpty);
}

template <Shape S>
struct JsonReceiptItem {
  static constexpr std::string_view kKind = "JsonReceiptItem";
  static constexpr Shape kShape = S;
  std::string Name;
  std::string Barcode;  // omit
  std::string Label;    // omit
  std::string SPIC;     // omit
  std::uint64_t Units = 0;
  [[no_unique_address]] If<S.PackageCode, std::string> PackageCode{};  // omit
  [[no_unique_address]] If<S.OwnerType, std::uint8_t> OwnerType{};     // 99 when the item has none
  std::uint64_t Price = 0;
  std::uint8_t VATPercent = 0;
  std::uint64_t VAT = 0;
  std::uint64_t Amount = 0;
  std::uint64_t Discount = 0;
  std::uint64_t Other = 0;
  [[no_unique_address]] If<!S.CommissionInfo, std::string> CommissionTIN{};                       // omit
  [[no_unique_address]] If<S.CommissionInfo, std::optional<JsonCommissionInfo>> CommissionInfo{};  // omit
  friend bool operator==(const JsonReceiptItem&, const JsonReceiptItem&) = default;
};
template <class V, class R>
  requires RecordOf<R, JsonReceiptItem>
void Fields(V& v, R& r) {
  constexpr Shape S = std::remove_const_t<R>::kShape;
  v("Name", r.Name);
  v("Barcode", r.Barcode, "", kOmitEmpty);
  v("Label", r.Label, "", kOmitEmpty);
  v("SPIC", r.SPIC, "", kOmitEmpty);
  v("Units", r.Units);
  if constexpr (S.PackageCode) v("PackageCode", r.PackageCode, "", kOmitEmpty);
  if constexpr (S.OwnerType) v("OwnerType", r.OwnerType);
  v("Price", r.Price);
  v("VATPercent", r.VATPercent);
  v("VAT", r.VAT);
  v("Amount", r.Amount);
  v("Discount", r.Discount);
  v("Other", r.Other);
  if constexpr (S.CommissionInfo) v("CommissionInfo", r.CommissionInfo, "", kOmitEmpty);
  else v("CommissionTIN", r.CommissionTIN, "", kOmitEmpty);
}

template <Shape S>
struct JsonReceipt {
  static constexpr std::string_view kKind = "JsonReceipt";
  static constexpr Shape kShape = S;
  std::vector<JsonReceiptItem<S>> Items;  // omit
  std::uint64_t ReceivedCash = 0;
  std::uint64_t ReceivedCard = 0;
  std::uint64_t TotalVAT = 0;
  std::optional<std::uint64_t> OverwriteTotalVAT;  // omit (a present 0 is written)
  std::uint8_t IsRefund = 0;                       // 0 sale, 1 refund
  std::string Time;                                // "2024-01-31 09:04:05"
  std::uint8_t ReceiptType = 0;                    // 0 full, 1 advance or lost, 2 credit
  [[no_unique_address]] If<S.RefundExtra, std::optional<JsonRefundInfo>> RefundInfo{};   // omit
  std::optional<JsonLocation> Location;                                                 // omit
  [[no_unique_address]] If<S.RefundExtra, std::optional<JsonExtraInfo<S>>> ExtraInfo{};  // omit
  friend bool operator==(const JsonReceipt&, const JsonReceipt&) = default;
};
template <class V, class R>
  requires RecordOf<R, JsonReceipt>
void Fields(V& v, R& r) {
  constexpr Shape S = std::remove_const_t<R>::kShape;
  v("Items", r.Items, "", kOmitEmpty);
  v("ReceivedCash", r.ReceivedCash);
  v("ReceivedCard", r.ReceivedCard);
  v("TotalVAT", r.TotalVAT);
  v("OverwriteTotalVAT", r.OverwriteTotalVAT, "", kOmitEmpty);
  v("IsRefund", r.IsRefund);
  v("Time", r.Time);
  v("ReceiptType", r.ReceiptType);
  if constexpr (S.RefundExtra) v("RefundInfo", r.RefundInfo, "", kOmitEmpty);
  v("Location", r.Location, "", kOmitEmpty);
  if constexpr (S.RefundExtra) v("ExtraInfo", r.ExtraInfo, "", kOmitEmpty);
}

// The document.
template <Shape S>
struct JsonReceiptInfo {
  static constexpr std::string_view kKind = "JsonReceiptInfo";
  static constexpr Shape kShape = S;
  int DataSource = 1;
  std::string Version = std::to_string(S.Version);
  std::string TerminalID;  // 14-character text form
  std::uint64_t ReceiptSeq = 0;
  std::string FiscalSignHash;                // omit
  std::optional<JsonSenderInfo> SenderInfo;  // omit
  std::uint64_t Number = 0;
  std::uint64_t Count = 0;
  JsonReceipt<S> Receipt;
  std::optional<JsonClientTCPAddress> ClientTCPAddress;  // omit
  std::uint8_t ProtoVersion = 0;
  std::string AppletVersion;  // "%04x", "0301"
  friend bool operator==(const JsonReceiptInfo&, const JsonReceiptInfo&) = default;
};
template <class V, class R>
  requires RecordOf<R, JsonReceiptInfo>
void Fields(V& v, R& r) {
  v("DataSource", r.DataSource);
  v("Version", r.Version);
  v("TerminalID", r.TerminalID);
  v("ReceiptSeq", r.ReceiptSeq);
  v("FiscalSignHash", r.FiscalSignHash, "", kOmitEmpty);
  v("SenderInfo", r.SenderInfo, "", kOmitEmpty);
  v("Number", r.Number);
  v("Count", r.Count);
  v("Receipt", r.Receipt);
  v("ClientTCPAddress", r.ClientTCPAddress, "", kOmitEmpty);
  v("ProtoVersion", r.ProtoVersion);
  v("AppletVersion", r.AppletVersion);
}

}  // namespace orvane::common::lib::post::shape
