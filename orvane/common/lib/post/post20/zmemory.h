// `post20`: the operator's JSON Z-memory document of one Z-report of file version 2 (applet
// 0400), as the version-2 Z-report processor stores it. Written with the operator's JSON writer
// (post/writer), fields in the order below; "omit" marks a field left out when absent.
//
// Amounts are written as the drive stores them (integer hundredths, no scaling); times as
// "2024-05-13 15:31:01".
//
// Thread safety: plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "orvane/common/lib/jsonfields/jsonfields.h"
#include "orvane/common/lib/post/post20/post20.h"

namespace orvane::common::lib::post::post20 {

struct JsonZMemoryInfo {
  static constexpr std::string_view kKind = "JsonZMemoryInfo";
  int DataSource = 1;
  std::string TerminalID;  // 14-character text form
  std::string Version = "20";
  std::optional<JsonSenderInfo> SenderInfo;  // omit
  std::string CloseTime;
  std::uint64_t LastReceiptSeq = 0;
  std::uint64_t FirstReceiptSeq = 0;
  std::string OpenTime;
  std::uint64_t TotalRefundVAT = 0;
  std::uint64_t TotalRefundCard = 0;
  std::uint64_t TotalRefundCash = 0;
  std::uint16_t TotalRefundCount = 0;
  std::uint64_t TotalSaleVAT = 0;
  std::uint64_t TotalSaleCard = 0;
  std::uint64_t TotalSaleCash = 0;
  std::uint16_t TotalSaleCount = 0;
  std::optional<JsonClientTCPAddress> ClientTCPAddress;  // omit
  std::uint8_t ProtoVersion = 0;
  std::string AppletVersion;  // "%04x", "0400"
};
template <class V, class R>
  requires std::is_same_v<std::remove_const_t<R>, JsonZMemoryInfo>
void Fields(V& v, R& r) {
  v("DataSource", r.DataSource);
  v("TerminalID", r.TerminalID);
  v("Version", r.Version);
  v("SenderInfo", r.SenderInfo, "", kOmitEmpty);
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

}  // namespace orvane::common::lib::post::post20
