// The JSON answer records of the drive routes and their making from the applet's answer
// records.
//
// Keys equal the member names, in member order. In `Info`, `FiscalMemoryInfo`, `ReceiptInfo`,
// `ZReportInfo` and `FiscalSignInfo` every member is optional and left out when the drive gave
// no value (or an empty byte string); `FiscalModule`, `Account` and `MemoryInfo` members are
// always written. Text forms: byte strings lower-case hex, terminal ids two letters and twelve
// hex digits, versions four hex digits, times "YYYY-MM-DD hh:mm:ss" in local time.
//
// Records are plain values made per request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "orvane/common/lib/applet/applet0400/applet0400.h"
#include "quorvel/dto/json.h"

namespace quorvel::rest {

namespace applet0400 = ::orvane::common::lib::applet::applet0400;
using ::quorvel::dto::kOmitEmpty;

// One connected drive of the list route.
struct FiscalModule {
  static constexpr std::string_view kKind = "FiscalModule";
  std::string ReaderName;
  std::string ATR;
  std::string Description;    // the ATR's name in the known-ATR table; "" when unknown
  std::string FactoryID;
  std::string AppletVersion;  // "" when selecting or probing the applet failed
};

template <class V, class R>
  requires std::is_same_v<std::remove_const_t<R>, FiscalModule>
void Fields(V& v, R& r) {
  v("ReaderName", r.ReaderName);
  v("ATR", r.ATR);
  v("Description", r.Description);
  v("FactoryID", r.FactoryID);
  v("AppletVersion", r.AppletVersion);
}

struct Account {
  static constexpr std::string_view kKind = "Account";
  std::uint64_t Sale = 0;
  std::uint64_t Refund = 0;
};

template <class V, class R>
  requires std::is_same_v<std::remove_const_t<R>, Account>
void Fields(V& v, R& r) {
  v("Sale", r.Sale);
  v("Refund", r.Refund);
}

struct MemoryInfo {
  static constexpr std::string_view kKind = "MemoryInfo";
  std::int16_t AvailablePersistentMemory = 0;
  std::int16_t AvailableResetMemory = 0;
  std::int16_t AvailableDeselectMemory = 0;
};

template <class V, class R>
  requires std::is_same_v<std::remove_const_t<R>, MemoryInfo>
void Fields(V& v, R& r) {
  v("AvailablePersistentMemory", r.AvailablePersistentMemory);
  v("AvailableResetMemory", r.AvailableResetMemory);
  v("AvailableDeselectMemory", r.AvailableDeselectMemory);
}

struct Info {
  static constexpr std::string_view kKind = "Info";
  std::optional<std::string> AppletVersion;
  std::string Patch;
  std::string CPLC;
  std::optional<std::string> TerminalID;
  std::string SyncChallenge;
  std::optional<bool> Locked;
  std::optional<std::string> JCREVersion;
  std::optional<std::uint8_t> Mode;
  std::optional<bool> POSLocked;
  std::optional<bool> POSAuth;
  std::optional<rest::MemoryInfo> MemoryInfo;
};

template <class V, class R>
  requires std::is_same_v<std::remove_const_t<R>, Info>
void Fields(V& v, R& r) {
  v("AppletVersion", r.AppletVersion, "", kOmitEmpty);
  v("Patch", r.Patch, "", kOmitEmpty);
  v("CPLC", r.CPLC, "", kOmitEmpty);
  v("TerminalID", r.TerminalID, "", kOmitEmpty);
  v("SyncChallenge", r.SyncChallenge, "", kOmitEmpty);
  v("Locked", r.Locked, "", kOmitEmpty);
  v("JCREVersion", r.JCREVersion, "", kOmitEmpty);
  v("Mode", r.Mode, "", kOmitEmpty);
  v("POSLocked", r.POSLocked, "", kOmitEmpty);
  v("POSAuth", r.POSAuth, "", kOmitEmpty);
  v("MemoryInfo", r.MemoryInfo, "", kOmitEmpty);
}

struct FiscalMemoryInfo {
  static constexpr std::string_view kKind = "FiscalMemoryInfo";
  std::optional<std::string> TerminalID;
  std::optional<std::uint64_t> ReceiptSeq;
  std::optional<std::string> LastOperationTime;
  std::optional<std::string> FirstUnacknowledgedReceiptTime;
  std::optional<std::int16_t> ZReportsCount;
  std::optional<std::int16_t> ReceiptsCount;
  std::optional<std::int16_t> ZReportsCapacity;
  std::optional<std::int16_t> ReceiptsCapacity;
  std::optional<std::int16_t> ZReportsAllocated;
  std::optional<std::int16_t> ReceiptsAllocated;
  std::optional<std::int16_t> FReportCurrentIndex;
  std::optional<std::int16_t> ZReportCurrentIndex;
  std::optional<std::int16_t> ReceiptCurrentIndex;
  std::optional<std::int16_t> BorrowedReceiptFilesCount;
  std::optional<Account> CashAccomulator;
  std::optional<Account> CardAccomulator;
  std::optional<Account> VATAccomulator;
};

template <class V, class R>
  requires std::is_same_v<std::remove_const_t<R>, FiscalMemoryInfo>
void Fields(V& v, R& r) {
  v("TerminalID", r.TerminalID, "", kOmitEmpty);
  v("ReceiptSeq", r.ReceiptSeq, "", kOmitEmpty);
  v("LastOperationTime", r.LastOperationTime, "", kOmitEmpty);
  v("FirstUnacknowledgedReceiptTime", r.FirstUnacknowledgedReceiptTime, "", kOmitEmpty);
  v("ZReportsCount", r.ZReportsCount, "", kOmitEmpty);
  v("ReceiptsCount", r.ReceiptsCount, "", kOmitEmpty);
  v("ZReportsCapacity", r.ZReportsCapacity, "", kOmitEmpty);
  v("ReceiptsCapacity", r.ReceiptsCapacity, "", kOmitEmpty);
  v("ZReportsAllocated", r.ZReportsAllocated, "", kOmitEmpty);
  v("ReceiptsAllocated", r.ReceiptsAllocated, "", kOmitEmpty);
  v("FReportCurrentIndex", r.FReportCurrentIndex, "", kOmitEmpty);
  v("ZReportCurrentIndex", r.ZReportCurrentIndex, "", kOmitEmpty);
  v("ReceiptCurrentIndex", r.ReceiptCurrentIndex, "", kOmitEmpty);
  v("BorrowedReceiptFilesCount", r.BorrowedReceiptFilesCount, "", kOmitEmpty);
  v("CashAccomulator", r.CashAccomulator, "", kOmitEmpty);
  v("CardAccomulator", r.CardAccomulator, "", kOmitEmpty);
  v("VATAccomulator", r.VATAccomulator, "", kOmitEmpty);
}

struct ReceiptInfo {
  static constexpr std::string_view kKind = "ReceiptInfo";
  std::optional<std::string> TerminalID;
  std::optional<std::uint64_t> ReceiptSeq;
  std::optional<std::string> Time;
  std::string FiscalSign;
  std::optional<std::string> ReceiptType;    // "Purchase", "Advance", "Credit", "Unknown"
  std::optional<std::string> OperationType;  // "Sale", "Refund", "Unknown"
  std::optional<std::uint64_t> ReceivedCash;
  std::optional<std::uint64_t> ReceivedCard;
  std::optional<std::uint64_t> TotalVAT;
  std::optional<std::int16_t> ItemsCount;
  std::string Extra;
  std::string ItemsHash;
};

template <class V, class R>
  requires std::is_same_v<std::remove_const_t<R>, ReceiptInfo>
void Fields(V& v, R& r) {
  v("TerminalID", r.TerminalID, "", kOmitEmpty);
  v("ReceiptSeq", r.ReceiptSeq, "", kOmitEmpty);
  v("Time", r.Time, "", kOmitEmpty);
  v("FiscalSign", r.FiscalSign, "", kOmitEmpty);
  v("ReceiptType", r.ReceiptType, "", kOmitEmpty);
  v("OperationType", r.OperationType, "", kOmitEmpty);
  v("ReceivedCash", r.ReceivedCash, "", kOmitEmpty);
  v("ReceivedCard", r.ReceivedCard, "", kOmitEmpty);
  v("TotalVAT", r.TotalVAT, "", kOmitEmpty);
  v("ItemsCount", r.ItemsCount, "", kOmitEmpty);
  v("Extra", r.Extra, "", kOmitEmpty);
  v("ItemsHash", r.ItemsHash, "", kOmitEmpty);
}

struct ZReportInfo {
  static constexpr std::string_view kKind = "ZReportInfo";
  std::optional<std::string> TerminalID;
  std::optional<std::string> OpenTime;
  std::optional<std::string> CloseTime;
  std::optional<std::int16_t> TotalSaleCount;
  std::optional<std::int16_t> TotalRefundCount;
  std::optional<Account> TotalCash;
  std::optional<Account> TotalCard;
  std::optional<Account> TotalVAT;
  std::optional<std::uint64_t> FirstReceiptSeq;
  std::optional<std::uint64_t> LastReceiptSeq;
  std::optional<std::string> AcknowledgedTime;
};

template <class V, class R>
  requires std::is_same_v<std::remove_const_t<R>, ZReportInfo>
void Fields(V& v, R& r) {
  v("TerminalID", r.TerminalID, "", kOmitEmpty);
  v("OpenTime", r.OpenTime, "", kOmitEmpty);
  v("CloseTime", r.CloseTime, "", kOmitEmpty);
  v("TotalSaleCount", r.TotalSaleCount, "", kOmitEmpty);
  v("TotalRefundCount", r.TotalRefundCount, "", kOmitEmpty);
  v("TotalCash", r.TotalCash, "", kOmitEmpty);
  v("TotalCard", r.TotalCard, "", kOmitEmpty);
  v("TotalVAT", r.TotalVAT, "", kOmitEmpty);
  v("FirstReceiptSeq", r.FirstReceiptSeq, "", kOmitEmpty);
  v("LastReceiptSeq", r.LastReceiptSeq, "", kOmitEmpty);
  v("AcknowledgedTime", r.AcknowledgedTime, "", kOmitEmpty);
}

// The answer of a registered receipt (its road is in the receipt handlers).
struct FiscalSignInfo {
  static constexpr std::string_view kKind = "FiscalSignInfo";
  std::optional<std::string> TerminalID;
  std::optional<std::uint64_t> ReceiptSeq;
  std::optional<std::string> DateTime;
  std::string FiscalSign;
  std::optional<std::string> QRCodeURL;  // present whenever the drive gave a fiscal sign
  std::string QRCodeImage64;
};

template <class V, class R>
  requires std::is_same_v<std::remove_const_t<R>, FiscalSignInfo>
void Fields(V& v, R& r) {
  v("TerminalID", r.TerminalID, "", kOmitEmpty);
  v("ReceiptSeq", r.ReceiptSeq, "", kOmitEmpty);
  v("DateTime", r.DateTime, "", kOmitEmpty);
  v("FiscalSign", r.FiscalSign, "", kOmitEmpty);
  v("QRCodeURL", r.QRCodeURL, "", kOmitEmpty);
  v("QRCodeImage64", r.QRCodeImage64, "", kOmitEmpty);
}

// The answer records of the applet's records.
Info ToInfo(const applet0400::Info& r);
FiscalMemoryInfo ToFiscalMemoryInfo(const applet0400::FiscalMemoryInfo& r);
ReceiptInfo ToReceiptInfo(const applet0400::ReceiptInfo& r);
ZReportInfo ToZReportInfo(const applet0400::ZReportInfo& r);

}  // namespace quorvel::rest
