/*
 * Pins the exact JSON text of the four drive answers at both extremes: records with every field
 * given and records with none. Each record is filled by position, passed to its answer function
 * and dumped, and the dump is compared as a whole string, so a changed key order, name or text
 * form fails the test.
 */
#include "quorvel/rest/answers.h"

#include <gtest/gtest.h>

#include <chrono>

#include "orvane/common/lib/testenv/zone.h"

namespace quorvel::rest {
namespace {

namespace codec = ::orvane::common::lib::codec;
namespace types = applet0400::types;
using Bytes = types::Bytes;

// The first two bytes become letters and the other six hex digits, so this id reads
// "ZZ000000000042".
codec::TerminalID ID() { return codec::NewTerminalID(Bytes{'Z', 'Z', 0, 0, 0, 0, 0, 0x42}).value(); }
// The hour counts from midnight UTC, so At(9) reads "09:00:00" only while the zone is pinned to
// UTC.
types::Time At(int hour) { return std::chrono::sys_days{std::chrono::year{2025} / 3 / 5} + std::chrono::hours{hour}; }

// Every field given: the keys in the order each route answers them, values in their text forms.
TEST(RestAnswers, EveryFieldInTheRoutesOrder) {
  ::orvane::common::lib::testenv::PinnedZone utc("UTC");
  // The last value, 0xAB, is the patch, yet it is expected second; the all-zero memory record must
  // still be written.
  applet0400::Info info{0x0401, {0xC0}, ID(), {1, 2}, true, 0x0304, 1, false, true, {{0, 0, 0}}, {0xAB}};
  EXPECT_EQ(InfoAnswer(info).dump(),
            R"({"AppletVersion":"0401","Patch":"ab","CPLC":"c0","TerminalID":"ZZ000000000042","SyncChallenge":"0102",)"
            R"("Locked":true,"JCREVersion":"0304","Mode":1,"POSLocked":false,"POSAuth":true,)"
            R"("MemoryInfo":{"AvailablePersistentMemory":0,"AvailableResetMemory":0,"AvailableDeselectMemory":0}})");

  // The running numbers expose a swapped field: 8 and 9, the allocated counts, must come out
  // before index 5.
  applet0400::FiscalMemoryInfo fm{ID(), 5, At(9), At(10), 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, {{0, 0}}, {{1, 2}}, {{3, 4}}};
  EXPECT_EQ(FiscalMemoryInfoAnswer(fm).dump(),
            R"({"TerminalID":"ZZ000000000042","ReceiptSeq":5,"LastOperationTime":"2025-03-05 09:00:00",)"
            R"("FirstUnacknowledgedReceiptTime":"2025-03-05 10:00:00","ZReportsCount":1,"ReceiptsCount":2,)"
            R"("ZReportsCapacity":3,"ReceiptsCapacity":4,"ZReportsAllocated":8,"ReceiptsAllocated":9,)"
            R"("FReportCurrentIndex":5,"ZReportCurrentIndex":6,"ReceiptCurrentIndex":7,"BorrowedReceiptFilesCount":10,)"
            R"("CashAccomulator":{"Sale":0,"Refund":0},"CardAccomulator":{"Sale":1,"Refund":2},)"
            R"("VATAccomulator":{"Sale":3,"Refund":4}})");

  // Operation type 9 must read "Unknown", a zero amount is still written, and the 0xFF bytes must
  // appear nowhere.
  applet0400::ReceiptInfo ri{ID(), 7, At(8), {0x12, 0x34}, types::ReceiptType::Advance, static_cast<types::OperationType>(9),
                             100, 0, 12, 2, {0xFF}, {0x0E}, {0x0F}};
  EXPECT_EQ(ReceiptInfoAnswer(ri).dump(),
            R"({"TerminalID":"ZZ000000000042","ReceiptSeq":7,"Time":"2025-03-05 08:00:00","FiscalSign":"1234",)"
            R"("ReceiptType":"Advance","OperationType":"Unknown","ReceivedCash":100,"ReceivedCard":0,"TotalVAT":12,)"
            R"("ItemsCount":2,"Extra":"0e","ItemsHash":"0f"})");

  applet0400::ZReportInfo zr{ID(), At(8), At(20), 3, 0, {{300, 0}}, {{0, 0}}, {{36, 0}}, 1, 3, At(21)};
  EXPECT_EQ(ZReportInfoAnswer(zr).dump(),
            R"({"TerminalID":"ZZ000000000042","OpenTime":"2025-03-05 08:00:00","CloseTime":"2025-03-05 20:00:00",)"
            R"("TotalSaleCount":3,"TotalRefundCount":0,"TotalCash":{"Sale":300,"Refund":0},)"
            R"("TotalCard":{"Sale":0,"Refund":0},"TotalVAT":{"Sale":36,"Refund":0},"FirstReceiptSeq":1,)"
            R"("LastReceiptSeq":3,"AcknowledgedTime":"2025-03-05 21:00:00"})");
}

// Nothing given (the cipher key is never answered): the empty object.
TEST(RestAnswers, NothingGivenIsTheEmptyObject) {
  // Only the secret field is set, so any leak of it would break the "{}" expected below.
  applet0400::ReceiptInfo key_only;
  key_only.CipherKey = {1, 2, 3};
  EXPECT_EQ(InfoAnswer({}).dump(), "{}");
  EXPECT_EQ(FiscalMemoryInfoAnswer({}).dump(), "{}");
  EXPECT_EQ(ReceiptInfoAnswer(key_only).dump(), "{}");
  EXPECT_EQ(ZReportInfoAnswer({}).dump(), "{}");
}

}  // namespace
}  // namespace quorvel::rest
