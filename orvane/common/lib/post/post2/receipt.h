// `post2`: the operator's JSON document of a version-0 short receipt (the older applet's signed
// receipt info), written with the operator's JSON writer (post/writer): fields in the order
// below, "omit" marking a field left out when empty (0, "", empty list or map, absent).
//
// The totals and counters are the drive's packed-decimal values read as plain integers, without
// scaling. `Items`, `Location`, `ExtraData` and `FiscalSignHash` complete the record but a short
// receipt never fills them.
//
// Thread safety: plain values.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvane/common/lib/jsonfields/jsonfields.h"
#include "orvane/common/lib/post/members/members.h"

namespace orvane::common::lib::post::post2 {

using ::orvane::common::lib::jsonfields::kOmitEmpty;

// The records every document version writes alike: the location (Latitude, Longitude) and the
// device's connection address (IP, Port), all members always written.
using ::orvane::common::lib::post::members::JsonClientTCPAddress;
using ::orvane::common::lib::post::members::JsonLocation;

struct JsonReceiptItem {
  static constexpr std::string_view kKind = "JsonReceiptItem";
  std::string Name;
  std::string Barcode;  // omit
  std::string Label;    // omit
  std::uint64_t Price = 0;
  std::uint64_t VAT = 0;
  std::uint64_t Amount = 0;
  std::uint64_t Discount = 0;
  std::uint64_t Other = 0;
};
template <class V, class R>
  requires std::is_same_v<std::remove_const_t<R>, JsonReceiptItem>
void Fields(V& v, R& r) {
  v("Name", r.Name);
  v("Barcode", r.Barcode, "", kOmitEmpty);
  v("Label", r.Label, "", kOmitEmpty);
  v("Price", r.Price);
  v("VAT", r.VAT);
  v("Amount", r.Amount);
  v("Discount", r.Discount);
  v("Other", r.Other);
}

struct JsonReceipt {
  static constexpr std::string_view kKind = "JsonReceipt";
  std::vector<JsonReceiptItem> Items;  // omit
  std::uint64_t ReceivedCash = 0;
  std::uint64_t ReceivedCard = 0;
  std::uint64_t TotalVAT = 0;
  std::uint8_t IsRefund = 0;  // 0 sale, 1 refund
  std::string Time;           // "2024-05-13 15:31:01", local time
  std::optional<JsonLocation> Location;         // omit
  std::map<std::string, std::string> ExtraData;  // omit
};
template <class V, class R>
  requires std::is_same_v<std::remove_const_t<R>, JsonReceipt>
void Fields(V& v, R& r) {
  v("Items", r.Items, "", kOmitEmpty);
  v("ReceivedCash", r.ReceivedCash);
  v("ReceivedCard", r.ReceivedCard);
  v("TotalVAT", r.TotalVAT);
  v("IsRefund", r.IsRefund);
  v("Time", r.Time);
  v("Location", r.Location, "", kOmitEmpty);
  v("ExtraData", r.ExtraData, "", kOmitEmpty);
}

// The document.
struct JsonReceiptInfo {
  static constexpr std::string_view kKind = "JsonReceiptInfo";
  int DataSource = 1;
  std::string Version = "2";
  std::string TerminalID;  // 14-character text form
  std::uint64_t ReceiptSeq = 0;
  std::string FiscalSignHash;  // omit
  std::string SenderID;        // "%04x", "00ab"
  std::uint64_t Number = 0;
  std::uint64_t Count = 0;
  JsonReceipt Receipt;
  std::optional<JsonClientTCPAddress> ClientTCPAddress;  // omit
  std::uint8_t ProtoVersion = 0;
  std::string AppletVersion;  // "%04x", "0300"
};
template <class V, class R>
  requires std::is_same_v<std::remove_const_t<R>, JsonReceiptInfo>
void Fields(V& v, R& r) {
  v("DataSource", r.DataSource);
  v("Version", r.Version);
  v("TerminalID", r.TerminalID);
  v("ReceiptSeq", r.ReceiptSeq);
  v("FiscalSignHash", r.FiscalSignHash, "", kOmitEmpty);
  v("SenderID", r.SenderID);
  v("Number", r.Number);
  v("Count", r.Count);
  v("Receipt", r.Receipt);
  v("ClientTCPAddress", r.ClientTCPAddress, "", kOmitEmpty);
  v("ProtoVersion", r.ProtoVersion);
  v("AppletVersion", r.AppletVersion);
}

}  // namespace orvane::common::lib::post::post2
