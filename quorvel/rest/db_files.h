// The answer records of the journal and sync routes under /DataBase/Files (db_files.cpp).
//
// JSON keys equal the member names, in member order; every key is left out when its value is
// empty, zero or absent (so an accepted item has no "Status" key, and a sync that delivered
// nothing answers {}).
//
// Records are plain values made per request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "quorvel/dto/json.h"

namespace quorvel::rest {

// One journal row of the list route.
struct ReceiptFileInfo {
  static constexpr std::string_view kKind = "ReceiptFileInfo";
  std::uint64_t TXID = 0;
  std::string TerminalID;
  std::uint64_t ReceiptSeq = 0;
  std::string Time;
  int Version = 0;
  std::string ReceiptType;    // "Purchase", "Advance", "Credit", "Unknown"
  std::string OperationType;  // "Sale", "Refund", "Unknown"
  std::optional<std::string> StatusChangeTime;
  std::optional<std::string> Message;
};

template <class V, class R>
  requires std::is_same_v<std::remove_const_t<R>, ReceiptFileInfo>
void Fields(V& v, R& r) {
  using ::quorvel::dto::kOmitEmpty;
  v("TXID", r.TXID, "", kOmitEmpty);
  v("TerminalID", r.TerminalID, "", kOmitEmpty);
  v("ReceiptSeq", r.ReceiptSeq, "", kOmitEmpty);
  v("Time", r.Time, "", kOmitEmpty);
  v("Version", r.Version, "", kOmitEmpty);
  v("ReceiptType", r.ReceiptType, "", kOmitEmpty);
  v("OperationType", r.OperationType, "", kOmitEmpty);
  v("StatusChangeTime", r.StatusChangeTime, "", kOmitEmpty);
  v("Message", r.Message, "", kOmitEmpty);
}

// The outcome of one delivered file.
struct SyncLogItem {
  static constexpr std::string_view kKind = "SyncLogItem";
  std::string TerminalID;
  std::optional<std::string> CloseTime;   // Z-reports
  std::optional<std::uint64_t> ReceiptSeq;  // receipts
  std::uint8_t Status = 0;                // the operator's acknowledgement status
  std::string StatusText;
};

template <class V, class R>
  requires std::is_same_v<std::remove_const_t<R>, SyncLogItem>
void Fields(V& v, R& r) {
  using ::quorvel::dto::kOmitEmpty;
  v("TerminalID", r.TerminalID, "", kOmitEmpty);
  v("CloseTime", r.CloseTime, "", kOmitEmpty);
  v("ReceiptSeq", r.ReceiptSeq, "", kOmitEmpty);
  v("Status", r.Status, "", kOmitEmpty);
  v("StatusText", r.StatusText, "", kOmitEmpty);
}

// The answer of the four sync routes.
struct SyncLog {
  static constexpr std::string_view kKind = "SyncLog";
  std::vector<SyncLogItem> Items;  // in the order of delivery
  int SuccessfulsCount = 0;        // files the operator accepted (status 0)
  int FailsCount = 0;              // files it did not accept
};

template <class V, class R>
  requires std::is_same_v<std::remove_const_t<R>, SyncLog>
void Fields(V& v, R& r) {
  using ::quorvel::dto::kOmitEmpty;
  v("Items", r.Items, "", kOmitEmpty);
  v("SuccessfulsCount", r.SuccessfulsCount, "", kOmitEmpty);
  v("FailsCount", r.FailsCount, "", kOmitEmpty);
}

// The most pieces the Numbers field of a resend may hold.
inline constexpr std::size_t kMaxResendNumbers = 32;

}  // namespace quorvel::rest
