#include "quorvel/rest/answers.h"

#include "quorvel/dto/error_message.h"
#include "quorvel/rest/frame.h"

namespace quorvel::rest {
namespace {

namespace types = applet0400::types;

template <class T>
std::optional<std::string> Time(const std::optional<T>& t) {
  if (!t) return std::nullopt;
  return DateTime(std::chrono::sys_seconds(*t));
}

std::optional<Account> ToAccount(const std::optional<applet0400::account::Account>& a) {
  if (!a) return std::nullopt;
  return Account{a->Sale, a->Refund};
}

}  // namespace

Info ToInfo(const applet0400::Info& r) {
  Info out;
  if (r.AppletVersion) out.AppletVersion = Version(*r.AppletVersion);
  out.Patch = Hex(r.Patch);
  out.CPLC = Hex(r.CPLC);
  out.TerminalID = dto::TerminalIDString(r.TerminalID);
  out.SyncChallenge = Hex(r.SyncChallenge);
  out.Locked = r.Locked;
  if (r.JCREVersion) out.JCREVersion = Version(*r.JCREVersion);
  out.Mode = r.Mode;
  out.POSLocked = r.POSLocked;
  out.POSAuth = r.POSAuth;
  if (r.MemoryInfo) {
    out.MemoryInfo = MemoryInfo{r.MemoryInfo->AvailablePersistentMemory, r.MemoryInfo->AvailableResetMemory,
                                r.MemoryInfo->AvailableDeselectMemory};
  }
  return out;
}

FiscalMemoryInfo ToFiscalMemoryInfo(const applet0400::FiscalMemoryInfo& r) {
  FiscalMemoryInfo out;
  out.TerminalID = dto::TerminalIDString(r.TerminalID);
  out.ReceiptSeq = r.ReceiptSeq;
  out.LastOperationTime = Time(r.LastOperationTime);
  out.FirstUnacknowledgedReceiptTime = Time(r.FirstUnacknowledgedReceiptTime);
  out.ZReportsCount = r.ZReportsCount;
  out.ReceiptsCount = r.ReceiptsCount;
  out.ZReportsCapacity = r.ZReportsCapacity;
  out.ReceiptsCapacity = r.ReceiptsCapacity;
  out.ZReportsAllocated = r.ZReportsAllocated;
  out.ReceiptsAllocated = r.ReceiptsAllocated;
  out.FReportCurrentIndex = r.FReportCurrentIndex;
  out.ZReportCurrentIndex = r.ZReportCurrentIndex;
  out.ReceiptCurrentIndex = r.ReceiptCurrentIndex;
  out.BorrowedReceiptFilesCount = r.BorrowedReceiptFilesCount;
  out.CashAccomulator = ToAccount(r.CashAccomulator);
  out.CardAccomulator = ToAccount(r.CardAccomulator);
  out.VATAccomulator = ToAccount(r.VATAccomulator);
  return out;
}

ReceiptInfo ToReceiptInfo(const applet0400::ReceiptInfo& r) {
  ReceiptInfo out;
  out.TerminalID = dto::TerminalIDString(r.TerminalID);
  out.ReceiptSeq = r.ReceiptSeq;
  out.Time = Time(r.Time);
  out.FiscalSign = Hex(r.FiscalSign);
  if (r.ReceiptType) out.ReceiptType = types::String(*r.ReceiptType);
  if (r.OperationType) out.OperationType = types::String(*r.OperationType);
  out.ReceivedCash = r.ReceivedCash;
  out.ReceivedCard = r.ReceivedCard;
  out.TotalVAT = r.TotalVAT;
  out.ItemsCount = r.ItemsCount;
  out.Extra = Hex(r.Extra);
  out.ItemsHash = Hex(r.ItemsHash);
  return out;
}

ZReportInfo ToZReportInfo(const applet0400::ZReportInfo& r) {
  ZReportInfo out;
  out.TerminalID = dto::TerminalIDString(r.TerminalID);
  out.OpenTime = Time(r.OpenTime);
  out.CloseTime = Time(r.CloseTime);
  out.TotalSaleCount = r.TotalSaleCount;
  out.TotalRefundCount = r.TotalRefundCount;
  out.TotalCash = ToAccount(r.TotalCash);
  out.TotalCard = ToAccount(r.TotalCard);
  out.TotalVAT = ToAccount(r.TotalVAT);
  out.FirstReceiptSeq = r.FirstReceiptSeq;
  out.LastReceiptSeq = r.LastReceiptSeq;
  out.AcknowledgedTime = Time(r.AcknowledgedTime);
  return out;
}

}  // namespace quorvel::rest
