// `post3`: the operator's JSON document of a full receipt of file version 1 (record version 3),
// written with the operator's JSON writer (post/writer). The records and their field tables are the
// shared ones of post/shape, in this version's shape: the item's commission agent as the
// CommissionTIN text, no refund reference and no extra info. The version-1 short-receipt processor
// writes the same `JsonReceiptInfo`, and the version-1 Z-report processor `JsonZMemoryInfo`.
//
// Thread safety: plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "orvane/common/lib/post/shape/shape.h"

namespace orvane::common::lib::post::post3 {

using ::orvane::common::lib::jsonfields::kOmitEmpty;

inline constexpr shape::Shape kShape{.Version = 3};

using JsonReceiptInfo = shape::JsonReceiptInfo<kShape>;
using JsonReceipt = shape::JsonReceipt<kShape>;
using JsonReceiptItem = shape::JsonReceiptItem<kShape>;
using JsonLocation = shape::JsonLocation;
using JsonSenderInfo = shape::JsonSenderInfo;
using JsonClientTCPAddress = shape::JsonClientTCPAddress;

// The Z-report document of a Z-report file of version 1. Every member always written but
// SenderInfo and ClientTCPAddress (omit); `TerminalID` stands before `Version` here.
struct JsonZMemoryInfo {
  static constexpr std::string_view kKind = "JsonZMemoryInfo";
  int DataSource = 1;
  std::string TerminalID;  // 14-character text form
  std::string Version = "3";
  std::optional<JsonSenderInfo> SenderInfo;  // omit
  std::uint64_t Number = 0;
  std::uint64_t Count = 0;
  std::string CloseTime;  // "2024-01-31 09:04:05"
  std::uint64_t LastReceiptSeq = 0;
  std::uint64_t FirstReceiptSeq = 0;
  std::string OpenTime;  // "2024-01-31 09:04:05"
  std::uint64_t TotalRefundVAT = 0;
  std::uint64_t TotalRefundCard = 0;
  std::uint64_t TotalRefundCash = 0;
  std::uint64_t TotalRefundCount = 0;
  std::uint64_t TotalSaleVAT = 0;
  std::uint64_t TotalSaleCard = 0;
  std::uint64_t TotalSaleCash = 0;
  std::uint64_t TotalSaleCount = 0;
  std::optional<JsonClientTCPAddress> ClientTCPAddress;  // omit
  std::uint8_t ProtoVersion = 0;
  std::string AppletVersion;  // "%04x"
  friend bool operator==(const JsonZMemoryInfo&, const JsonZMemoryInfo&) = default;
};
template <class V, class R>
  requires std::is_same_v<std::remove_const_t<R>, JsonZMemoryInfo>
void Fields(V& v, R& r) {
  v("DataSource", r.DataSource);
  v("TerminalID", r.TerminalID);
  v("Version", r.Version);
  v("SenderInfo", r.SenderInfo, "", kOmitEmpty);
  v("Number", r.Number);
  v("Count", r.Count);
  v("CloseTime", r.CloseTime);
  v("LastReceiptSeq", r.LastReceiptSeq);
  v("FirstReceiptSeq", r.FirstReceiptSeq);
  v("OpenTime", r.OpenTime);
  v("TotalRefundVAT", r.TotalRefundVAT);
  v("TotalRefundCard", r.TotalRefundCard);
  v("TotalRefundCash", r.TotalRefundCash);
  v("TotalRefundCount", r.TotalRefundCount);
  v("TotalSaleVAT", r.TotalSaleVAT);
  v("TotalSaleCard", r.TotalSaleCard);
  v("TotalSaleCash", r.TotalSaleCash);
  v("TotalSaleCount", r.TotalSaleCount);
  v("ClientTCPAddress", r.ClientTCPAddress, "", kOmitEmpty);
  v("ProtoVersion", r.ProtoVersion);
  v("AppletVersion", r.AppletVersion);
}

}  // namespace orvane::common::lib::post::post3
