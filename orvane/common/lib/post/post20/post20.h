// `post20`: the operator's JSON document of one receipt of file version 20, as the version-20
// receipt processors (and the version-2 short-receipt processor) store it. Written with the
// operator's JSON writer (post/writer), fields in the order below; "omit" marks a field left out
// when empty (0, "", empty list, absent).
//
// Money values are integer hundredths and item quantities integer thousandths, as in the
// receipt model.
//
// Thread safety: plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvane/common/lib/jsonfields/jsonfields.h"
#include "orvane/common/lib/post/members/members.h"

namespace orvane::common::lib::post::post20 {

using ::orvane::common::lib::jsonfields::kOmitEmpty;

// The records every document version writes alike.
using ::orvane::common::lib::post::members::JsonClientTCPAddress;
using ::orvane::common::lib::post::members::JsonCommissionInfo;
using ::orvane::common::lib::post::members::JsonLocation;
using ::orvane::common::lib::post::members::JsonRefundInfo;
using ::orvane::common::lib::post::members::JsonSenderInfo;

struct JsonReceiptItem {
  static constexpr std::string_view kKind = "JsonReceiptItem";
  std::string Name;
  std::string Barcode;              // omit
  std::vector<std::string> Labels;  // omit
  std::string SPIC;                 // omit
  std::uint64_t Units = 0;
  std::string PackageCode;          // omit
  std::uint8_t OwnerType = 0;       // 99 when the item has none
  std::uint64_t Price = 0;
  std::uint8_t VATPercent = 0;
  std::uint64_t VAT = 0;
  std::uint64_t Amount = 0;
  std::uint64_t Discount = 0;
  std::uint64_t Other = 0;
  std::optional<JsonCommissionInfo> CommissionInfo;  // omit
};
template <class V, class R>
  requires std::is_same_v<std::remove_const_t<R>, JsonReceiptItem>
void Fields(V& v, R& r) {
  v("Name", r.Name);
  v("Barcode", r.Barcode, "", kOmitEmpty);
  v("Labels", r.Labels, "", kOmitEmpty);
  v("SPIC", r.SPIC, "", kOmitEmpty);
  v("Units", r.Units);
  v("PackageCode", r.PackageCode, "", kOmitEmpty);
  v("OwnerType", r.OwnerType);
  v("Price", r.Price);
  v("VATPercent", r.VATPercent);
  v("VAT", r.VAT);
  v("Amount", r.Amount);
  v("Discount", r.Discount);
  v("Other", r.Other);
  v("CommissionInfo", r.CommissionInfo, "", kOmitEmpty);
}

// Every field but CardType omitted when empty.
struct JsonExtraInfo {
  static constexpr std::string_view kKind = "JsonExtraInfo";
  std::string TIN;
  std::string PINFL;
  std::string CarNumber;
  std::string PhoneNumber;
  std::string QRPaymentID;
  std::uint16_t QRPaymentProvider = 0;
  std::uint64_t CashedOutFromCard = 0;
  std::string PPTID;
  std::uint8_t CardType = 0;
  std::string CardNumber;
  std::string Other;
};
template <class V, class R>
  requires std::is_same_v<std::remove_const_t<R>, JsonExtraInfo>
void Fields(V& v, R& r) {
  v("TIN", r.TIN, "", kOmitEmpty);
  v("PINFL", r.PINFL, "", kOmitEmpty);
  v("CarNumber", r.CarNumber, "", kOmitEmpty);
  v("PhoneNumber", r.PhoneNumber, "", kOmitEmpty);
  v("QRPaymentID", r.QRPaymentID, "", kOmitEmpty);
  v("QRPaymentProvider", r.QRPaymentProvider, "", kOmitEmpty);
  v("CashedOutFromCard", r.CashedOutFromCard, "", kOmitEmpty);
  v("PPTID", r.PPTID, "", kOmitEmpty);
  v("CardType", r.CardType);
  v("CardNumber", r.CardNumber, "", kOmitEmpty);
  v("Other", r.Other, "", kOmitEmpty);
}

struct JsonReceipt {
  static constexpr std::string_view kKind = "JsonReceipt";
  std::uint16_t ItemsCount = 0;
  std::vector<JsonReceiptItem> Items;  // omit
  std::uint64_t ReceivedCash = 0;
  std::uint64_t ReceivedCard = 0;
  std::uint64_t TotalVAT = 0;
  std::optional<std::uint64_t> OverwriteTotalVAT;  // omit
  std::uint8_t Operation = 0;                      // 0 sale, 1 refund
  std::uint8_t ReceiptType = 0;                    // 0 purchase, 1 advance, 2 credit
  std::string Time;                                // "2024-05-13 15:31:01"
  std::optional<JsonRefundInfo> RefundInfo;        // omit
  std::optional<JsonLocation> Location;            // omit
  std::optional<JsonExtraInfo> ExtraInfo;          // omit
};
template <class V, class R>
  requires std::is_same_v<std::remove_const_t<R>, JsonReceipt>
void Fields(V& v, R& r) {
  v("ItemsCount", r.ItemsCount);
  v("Items", r.Items, "", kOmitEmpty);
  v("ReceivedCash", r.ReceivedCash);
  v("ReceivedCard", r.ReceivedCard);
  v("TotalVAT", r.TotalVAT);
  v("OverwriteTotalVAT", r.OverwriteTotalVAT, "", kOmitEmpty);
  v("Operation", r.Operation);
  v("ReceiptType", r.ReceiptType);
  v("Time", r.Time);
  v("RefundInfo", r.RefundInfo, "", kOmitEmpty);
  v("Location", r.Location, "", kOmitEmpty);
  v("ExtraInfo", r.ExtraInfo, "", kOmitEmpty);
}

// The document.
struct JsonReceiptInfo {
  static constexpr std::string_view kKind = "JsonReceiptInfo";
  int DataSource = 1;
  std::string Version = "20";
  std::string TerminalID;  // 14-character text form
  std::uint64_t ReceiptSeq = 0;
  std::string FiscalSignHash;                                // omit; empty for a receipt with errors
  std::optional<JsonSenderInfo> SenderInfo;                  // omit
  JsonReceipt Receipt;
  std::optional<JsonClientTCPAddress> ClientTCPAddress;      // omit
  std::uint8_t ProtoVersion = 0;
  std::string AppletVersion;                                 // "%04x", "0400"
  std::vector<std::string> Errors;                           // omit
};
template <class V, class R>
  requires std::is_same_v<std::remove_const_t<R>, JsonReceiptInfo>
void Fields(V& v, R& r) {
  v("DataSource", r.DataSource);
  v("Version", r.Version);
  v("TerminalID", r.TerminalID);
  v("ReceiptSeq", r.ReceiptSeq);
  v("FiscalSignHash", r.FiscalSignHash, "", kOmitEmpty);
  v("SenderInfo", r.SenderInfo, "", kOmitEmpty);
  v("Receipt", r.Receipt);
  v("ClientTCPAddress", r.ClientTCPAddress, "", kOmitEmpty);
  v("ProtoVersion", r.ProtoVersion);
  v("AppletVersion", r.AppletVersion);
  v("Errors", r.Errors, "", kOmitEmpty);
}

}  // namespace orvane::common::lib::post::post20
