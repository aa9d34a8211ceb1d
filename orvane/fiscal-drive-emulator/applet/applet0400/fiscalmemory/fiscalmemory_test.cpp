#include "orvane/fiscal-drive-emulator/applet/applet0400/fiscalmemory/fiscalmemory.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <functional>

#include "orvane/common/lib/bcd/packed_time.h"
#include "orvane/common/lib/codec/ack_frame.h"
#include "orvane/common/lib/codec/fiscal_sign.h"
#include "orvane/common/lib/testkeys/openssl_curve_test.h"
#include "orvane/common/lib/testkeys/testkeys.h"
#include "orvane/fiscal-drive-emulator/applet/applet0400/fiscalmemory/drive_test.h"
#include "orvane/fiscal-drive-emulator/applet/applet0400/settings/settings.h"

namespace orvane::fiscal_drive_emulator::applet::applet0400::fiscalmemory {
namespace {

using namespace testing;
using namespace sw;
using X = XReport;
namespace codec = ::orvane::common::lib::codec;
namespace testkeys = ::orvane::common::lib::testkeys;

constexpr std::uint64_t kMax = 9999999999999999ULL;

// ---------------------------------------------------------------------------------------------
// Time rules

// Opening the first Z-report against the last operation time: the past test and the future test
// in calendar hour steps (minutes and seconds ignored), across days, months and years.
TEST(FiscalMemoryTime, OpeningAgainstTheLastOperationTime) {
  struct Case {
    const char* name;
    const char* last;  // empty: the factory-fresh 2025-03-05 09:00:52
    const char* t;
    SW want;
  };
  const Case cases[] = {
      {"equal", "", "2025-03-05 09:00:52", DATETIME_IS_IN_THE_PAST},
      {"one second before", "", "2025-03-05 09:00:51", DATETIME_IS_IN_THE_PAST},
      {"a year before", "", "2024-03-05 10:00:00", DATETIME_IS_IN_THE_PAST},
      {"one second later", "", "2025-03-05 09:00:53", SW_NO_ERROR},
      {"4 hour steps", "", "2025-03-05 13:59:59", SW_NO_ERROR},
      {"5 hour steps", "", "2025-03-05 14:00:00", DATETIME_SYNC_WITH_SERVER},
      {"3 h 1 min is 4 steps", "2025-03-05 09:59:00", "2025-03-05 13:00:00", SW_NO_ERROR},
      {"4 h 1 min is 5 steps", "2025-03-05 09:59:00", "2025-03-05 14:00:00", DATETIME_SYNC_WITH_SERVER},
      {"next day", "2025-03-05 09:00:00", "2025-03-06 09:00:00", DATETIME_SYNC_WITH_SERVER},
      {"into a leap day", "2024-02-28 23:10:00", "2024-02-29 03:59:00", SW_NO_ERROR},
      {"over a leap day", "2024-02-28 23:10:00", "2024-03-01 00:00:00", DATETIME_SYNC_WITH_SERVER},
      {"month end", "2025-02-28 23:00:00", "2025-03-01 03:00:00", SW_NO_ERROR},
      {"year end, 4 steps", "2024-12-31 22:00:00", "2025-01-01 02:59:59", SW_NO_ERROR},
      {"year end, 5 steps", "2024-12-31 22:00:00", "2025-01-01 03:00:00", DATETIME_SYNC_WITH_SERVER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Drive d;
    if (*c.last) d.Put(X::LAST_OPERATION_TIME, T(c.last));
    const Bytes before = d.Record();
    ASSERT_EQ(d.Open(T(c.t)), c.want);
    if (c.want != SW_NO_ERROR) {
      EXPECT_EQ(d.Record(), before);
      continue;
    }
    EXPECT_EQ(d.fm->XReportIndex, 0);
    EXPECT_EQ(d.Get(X::OPEN_TIME), T(c.t));
    EXPECT_EQ(d.Get(X::LAST_OPERATION_TIME), T(c.t));
  }
}

// The age of the oldest unacknowledged receipt limits receipts and openings to 2 hour steps,
// checked before the future test; closing has no age test; acknowledging every receipt ends it.
TEST(FiscalMemoryTime, AgeOfTheOldestUnacknowledgedReceipt) {
  Drive d;
  ASSERT_EQ(d.Open(T("2025-03-05 10:00:00")), SW_NO_ERROR);
  ASSERT_EQ(d.Register({.time = T("2025-03-05 10:59:00"), .cash = 10}), SW_NO_ERROR);
  EXPECT_EQ(d.Get(X::FIRST_UNACKNOWLEDGED_RECEIPT_TIME), T("2025-03-05 10:59:00"));
  ASSERT_EQ(d.Register({.time = T("2025-03-05 12:59:59"), .cash = 10}), SW_NO_ERROR);
  EXPECT_EQ(d.Get(X::FIRST_UNACKNOWLEDGED_RECEIPT_TIME), T("2025-03-05 10:59:00"));  // kept

  struct Case {
    const char* name;
    const char* t;
    SW want;
  };
  const Case receipts[] = {
      {"3 steps after the oldest, 1 after the last", "2025-03-05 13:00:00", SEND_ALL_RECEIPTS_FIRST},
      {"age before future", "2025-03-05 17:00:00", SEND_ALL_RECEIPTS_FIRST},
      {"past before age", "2025-03-05 12:00:00", DATETIME_IS_IN_THE_PAST},
  };
  for (const Case& c : receipts) {
    SCOPED_TRACE(c.name);
    const Bytes before = d.Record();
    EXPECT_EQ(d.Register({.time = T(c.t), .cash = 10}), c.want);
    EXPECT_EQ(d.Record(), before);
  }
  ASSERT_EQ(d.Close(T("2025-03-05 13:00:00")), SW_NO_ERROR);  // no age test
  EXPECT_EQ(d.Open(T("2025-03-05 13:10:00")), SEND_ALL_RECEIPTS_FIRST);
  ASSERT_EQ(d.AckReceipt(1), SW_NO_ERROR);
  EXPECT_EQ(d.Open(T("2025-03-05 13:10:00")), SEND_ALL_RECEIPTS_FIRST);  // receipt 2 still waits
  ASSERT_EQ(d.AckReceipt(2), SW_NO_ERROR);
  EXPECT_EQ(d.Get(X::FIRST_UNACKNOWLEDGED_RECEIPT_TIME), Bytes(8, 0));
  EXPECT_EQ(d.Open(T("2025-03-05 13:10:00")), SW_NO_ERROR);
}

// ---------------------------------------------------------------------------------------------
// Z-reports

TEST(FiscalMemoryZReport, OpenCloseAndReopenCarriesTheRunningState) {
  Drive d;
  const Bytes fresh = d.Record();
  EXPECT_EQ(d.Close(T("2025-03-05 09:05:00")), SW_NO_ERROR);  // never opened: nothing changes
  EXPECT_EQ(d.Record(), fresh);
  EXPECT_EQ(d.Register({.time = T("2025-03-05 09:06:00")}), ZREPORT_IS_NOT_OPENED);

  ASSERT_EQ(d.Open(T("2025-03-05 09:10:00")), SW_NO_ERROR);
  const Bytes opened = d.Record();
  EXPECT_EQ(d.Open(T("2025-03-05 09:20:00")), SW_NO_ERROR);  // already open: nothing changes
  EXPECT_EQ(d.Record(), opened);
  EXPECT_EQ(d.Close(T("2025-03-05 09:21:00")), CANNOT_CLOSE_EMPTY_ZREPORT);
  EXPECT_EQ(d.Record(), opened);

  ASSERT_EQ(d.Register({.time = T("2025-03-05 09:30:00"), .cash = 500, .card = 250, .vat = 75}), SW_NO_ERROR);
  ASSERT_EQ(d.Register({.time = T("2025-03-05 09:31:00"), .operation = OPERATION_REFUND, .cash = 100, .vat = 10}),
            SW_NO_ERROR);
  ASSERT_EQ(d.Close(T("2025-03-05 09:40:00")), SW_NO_ERROR);
  EXPECT_EQ(d.Get(X::CLOSE_TIME), T("2025-03-05 09:40:00"));
  EXPECT_EQ(d.Get(X::LAST_OPERATION_TIME), T("2025-03-05 09:40:00"));
  const Bytes closed = d.Record();
  EXPECT_EQ(d.Close(T("2025-03-05 09:45:00")), SW_NO_ERROR);  // already closed: nothing changes
  EXPECT_EQ(d.Record(), closed);
  EXPECT_EQ(d.Register({.time = T("2025-03-05 09:46:00")}), ZREPORT_IS_ALREADY_CLOSED);
  EXPECT_EQ(d.Record(), closed);

  ASSERT_EQ(d.Open(T("2025-03-05 09:50:00")), SW_NO_ERROR);
  EXPECT_EQ(d.fm->XReportIndex, 1);
  EXPECT_EQ(d.Slot(0), closed);
  const Bytes now = d.Record();
  // F-report part carried forward, but the counts of slot allocation are the live ones.
  EXPECT_EQ(d.Num(X::RECEIPT_SEQ), 2u);
  EXPECT_EQ(d.Num(X::CASH_ACCUMULATOR_SALE), 500u);
  EXPECT_EQ(d.Num(X::CARD_ACCUMULATOR_SALE), 250u);
  EXPECT_EQ(d.Num(X::CASH_ACCUMULATOR_REFUND), 100u);
  EXPECT_EQ(d.Num(X::VAT_ACCUMULATOR_SALE), 75u);
  EXPECT_EQ(d.Num(X::VAT_ACCUMULATOR_REFUND), 10u);
  EXPECT_EQ(d.Short(X::CURRENT_RECEIPT_INDEX), 1);
  EXPECT_EQ(d.Short(X::ALLOCATED_ZREPORT_COUNT), 2);
  EXPECT_EQ(d.Short(X::ALLOCATED_RECEIPT_COUNT), 2);
  EXPECT_EQ(d.Short(X::RECEIPTS_COUNT), 2);
  EXPECT_EQ(d.Get(X::LAST_OPERATION_TIME), T("2025-03-05 09:50:00"));
  EXPECT_EQ(d.Get(X::OPEN_TIME), T("2025-03-05 09:50:00"));
  // A fresh Z-report part: zero totals, no close, no receipts, no acknowledgement.
  EXPECT_EQ(Bytes(now.begin() + 104, now.end()), Bytes(192 - 104, 0));
  EXPECT_EQ(Bytes(now.begin() + 82, now.begin() + 96), Bytes(14, 0));
}

// ---------------------------------------------------------------------------------------------
// Receipts

// A sale and a refund: numbering, the drive's additions, totals and accumulators, the slot, and
// the fiscal sign the operator recomputes from its side of the shared key.
TEST(FiscalMemoryReceipt, SaleAndRefundAreNumberedSignedAndCounted) {
  Drive d;
  ASSERT_EQ(d.Open(T("2025-03-05 09:10:00")), SW_NO_ERROR);
  d.app->fastSearchStartIndex[0] = 7;
  ASSERT_EQ(d.Register({.time = T("2025-03-05 09:11:00"), .cash = 1000, .card = 500, .vat = 150}), SW_NO_ERROR);
  const Receipt& r = d.app->RamReceipt;
  EXPECT_EQ(Drive::Get(r, Receipt::RECEIPT_SEQ), N(1));
  EXPECT_NE(Drive::Get(r, Receipt::CIPHER_KEY), Bytes(32, 0));
  EXPECT_EQ(d.app->fastSearchStartIndex[0], -1);

  testkeys::OpenSSLCurve oracle;
  const Bytes shared = oracle.Mul(testkeys::OperatorPrivateKey, testkeys::DrivePublicKey);
  Bytes seed(32);
  SHA256(shared.data(), shared.size(), seed.data());
  const auto tid = codec::NewTerminalID(d.fm->TerminalID);
  ASSERT_TRUE(tid.has_value());
  const auto when = bcd::UnpackTime(T("2025-03-05 09:11:00"));
  ASSERT_TRUE(when.has_value());
  const codec::FiscalSign want = codec::MakeFiscalSign(seed, *tid, bcd::NewBCD8fromLong(1), *when);
  EXPECT_EQ(Drive::Get(r, Receipt::FISCAL_SIGN), Bytes(want.Sign.begin(), want.Sign.end()));

  // The stored receipt is the registered one followed by zeros.
  const filesystem::Block slot0 = d.fm->FileSystem->ReceiptSlot(0);
  EXPECT_EQ(Bytes(slot0.begin(), slot0.begin() + Receipt::SIZE), Drive::Get(r, Field{0, Receipt::SIZE}));
  EXPECT_EQ(Bytes(slot0.begin() + Receipt::SIZE, slot0.end()), Bytes(192 - Receipt::SIZE, 0));

  ASSERT_EQ(d.Register({.time = T("2025-03-05 09:12:00"), .operation = OPERATION_REFUND, .cash = 300, .vat = 50}),
            SW_NO_ERROR);
  EXPECT_EQ(Drive::Get(r, Receipt::RECEIPT_SEQ), N(2));
  struct Want {
    Field f;
    std::uint64_t v;
  };
  for (const Want& w : {Want{X::RECEIPT_SEQ, 2}, {X::FIRST_RECEIPT_SEQ, 1}, {X::LAST_RECEIPT_SEQ, 2},
                        {X::TOTAL_CASH_SALE, 1000}, {X::TOTAL_CARD_SALE, 500}, {X::TOTAL_VAT_SALE, 150},
                        {X::TOTAL_CASH_REFUND, 300}, {X::TOTAL_CARD_REFUND, 0}, {X::TOTAL_VAT_REFUND, 50},
                        {X::CASH_ACCUMULATOR_SALE, 1000}, {X::CARD_ACCUMULATOR_SALE, 500},
                        {X::VAT_ACCUMULATOR_SALE, 150}, {X::CASH_ACCUMULATOR_REFUND, 300},
                        {X::CARD_ACCUMULATOR_REFUND, 0}, {X::VAT_ACCUMULATOR_REFUND, 50}}) {
    EXPECT_EQ(d.Num(w.f), w.v) << w.f.offset;
  }
  EXPECT_EQ(d.Short(X::TOTAL_SALE_COUNT), 1);
  EXPECT_EQ(d.Short(X::TOTAL_REFUND_COUNT), 1);
  EXPECT_EQ(d.Short(X::CURRENT_RECEIPT_INDEX), 1);
  EXPECT_EQ(d.Short(X::ALLOCATED_RECEIPT_COUNT), 2);
  EXPECT_EQ(d.Short(X::RECEIPTS_COUNT), 2);
  EXPECT_EQ(d.Get(X::LAST_OPERATION_TIME), T("2025-03-05 09:12:00"));
  EXPECT_EQ(d.Get(X::FIRST_UNACKNOWLEDGED_RECEIPT_TIME), T("2025-03-05 09:11:00"));
}

// The refund check of purchase refunds: lifetime refunds, this one included, stay within the
// lifetime sales, cash and card together and VAT on its own; advance and credit refunds and
// purchase sales are not checked.
TEST(FiscalMemoryReceipt, RefundCheck) {
  struct Acc {
    std::uint64_t cashSale, cashRefund, cardSale, cardRefund, vatSale, vatRefund;
  };
  struct Case {
    const char* name;
    Acc acc;
    std::uint8_t type, operation;
    std::uint64_t cash, card, vat;
    SW want;
  };
  const Acc some{1000, 200, 500, 100, 150, 30};  // 1200 cash and card and 120 VAT left to refund
  const Case cases[] = {
      {"within", some, TYPE_PURCHASE, OPERATION_REFUND, 100, 100, 20, SW_NO_ERROR},
      {"exactly what is left", some, TYPE_PURCHASE, OPERATION_REFUND, 1000, 200, 120, SW_NO_ERROR},
      {"cash and card together", some, TYPE_PURCHASE, OPERATION_REFUND, 0, 1200, 0, SW_NO_ERROR},
      {"one more than left", some, TYPE_PURCHASE, OPERATION_REFUND, 1001, 200, 0, NOT_ENOUGH_SUM_FOR_REFUND},
      {"VAT on its own", some, TYPE_PURCHASE, OPERATION_REFUND, 10, 0, 121, NOT_ENOUGH_VAT_FOR_REFUND},
      {"nothing sold", Acc{}, TYPE_PURCHASE, OPERATION_REFUND, 1, 0, 0, NOT_ENOUGH_SUM_FOR_REFUND},
      {"sales overflow", Acc{kMax, 0, 1, 0, 0, 0}, TYPE_PURCHASE, OPERATION_REFUND, 1, 0, 0,
       CASH_CARD_ACCUMULATOR_OVERFLOW},
      {"refunds overflow", Acc{5, kMax - 1, 0, 0, 0, 0}, TYPE_PURCHASE, OPERATION_REFUND, 1, 1, 0,
       CASH_CARD_ACCUMULATOR_OVERFLOW},
      {"VAT refunds overflow", Acc{5, 0, 0, 0, 5, kMax}, TYPE_PURCHASE, OPERATION_REFUND, 1, 0, 1,
       VAT_ACCUMULATOR_OVERFLOW},
      {"advance refund unchecked", Acc{}, TYPE_ADVANCE, OPERATION_REFUND, 500, 500, 50, SW_NO_ERROR},
      {"credit refund unchecked", Acc{}, TYPE_CREDIT, OPERATION_REFUND, 500, 500, 50, SW_NO_ERROR},
      {"sale unchecked", Acc{}, TYPE_PURCHASE, OPERATION_SALE, 500, 500, 50, SW_NO_ERROR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Drive d;
    ASSERT_EQ(d.Open(T("2025-03-05 09:10:00")), SW_NO_ERROR);
    d.Put(X::CASH_ACCUMULATOR_SALE, N(c.acc.cashSale));
    d.Put(X::CASH_ACCUMULATOR_REFUND, N(c.acc.cashRefund));
    d.Put(X::CARD_ACCUMULATOR_SALE, N(c.acc.cardSale));
    d.Put(X::CARD_ACCUMULATOR_REFUND, N(c.acc.cardRefund));
    d.Put(X::VAT_ACCUMULATOR_SALE, N(c.acc.vatSale));
    d.Put(X::VAT_ACCUMULATOR_REFUND, N(c.acc.vatRefund));
    const Bytes before = d.Record();
    EXPECT_EQ(d.Register({.time = T("2025-03-05 09:11:00"),
                          .type = c.type,
                          .operation = c.operation,
                          .cash = c.cash,
                          .card = c.card,
                          .vat = c.vat}),
              c.want);
    if (c.want != SW_NO_ERROR) {
      EXPECT_EQ(d.Record(), before);
      EXPECT_TRUE(d.fm->FileSystem->ReceiptSlot(0).empty());  // not stored
    } else {
      EXPECT_EQ(d.Short(X::RECEIPTS_COUNT), 1);
    }
  }
}

// Every addition to the Z-report totals and the accumulators refuses with its own word, and the
// 29999th sale or refund of a Z-report is the last one.
TEST(FiscalMemoryReceipt, TotalsAndAccumulatorLimits) {
  struct Case {
    const char* name;
    std::function<void(Drive&)> setup;
    std::uint8_t operation;
    std::uint64_t cash, card, vat;
    SW want;
  };
  const auto put = [](Field f, std::uint64_t v) { return [f, v](Drive& d) { d.Put(f, N(v)); }; };
  const auto count = [](Field f, std::int16_t v) { return [f, v](Drive& d) { d.PutShort(f, v); }; };
  const Case cases[] = {
      {"29999th sale", count(X::TOTAL_SALE_COUNT, 29998), OPERATION_SALE, 1, 0, 0, SW_NO_ERROR},
      {"30000th sale", count(X::TOTAL_SALE_COUNT, 29999), OPERATION_SALE, 1, 0, 0,
       TOTAL_COUNT_OVERFLOW_OPEN_NEW_ZREPORT},
      {"29999th refund", count(X::TOTAL_REFUND_COUNT, 29998), OPERATION_REFUND, 0, 0, 0, SW_NO_ERROR},
      {"30000th refund", count(X::TOTAL_REFUND_COUNT, 29999), OPERATION_REFUND, 0, 0, 0,
       TOTAL_COUNT_OVERFLOW_OPEN_NEW_ZREPORT},
      {"cash total", put(X::TOTAL_CASH_SALE, kMax), OPERATION_SALE, 1, 0, 0, TOTAL_CASH_OVERFLOW_OPEN_NEW_ZREPORT},
      {"card total", put(X::TOTAL_CARD_SALE, kMax), OPERATION_SALE, 0, 1, 0, TOTAL_CARD_OVERFLOW_OPEN_NEW_ZREPORT},
      {"VAT total", put(X::TOTAL_VAT_SALE, kMax), OPERATION_SALE, 0, 0, 1, TOTAL_VAT_OVERFLOW_OPEN_NEW_ZREPORT},
      {"cash accumulator", put(X::CASH_ACCUMULATOR_SALE, kMax), OPERATION_SALE, 1, 0, 0, CASH_ACCUMULATOR_OVERFLOW},
      {"card accumulator", put(X::CARD_ACCUMULATOR_SALE, kMax), OPERATION_SALE, 0, 1, 0, CARD_ACCUMULATOR_OVERFLOW},
      {"VAT accumulator", put(X::VAT_ACCUMULATOR_SALE, kMax), OPERATION_SALE, 0, 0, 1, VAT_ACCUMULATOR_OVERFLOW},
      {"refund cash total", put(X::TOTAL_CASH_REFUND, kMax), OPERATION_REFUND, 1, 0, 0,
       TOTAL_CASH_OVERFLOW_OPEN_NEW_ZREPORT},
      {"refund VAT past 16 digits",
       [](Drive& d) {
         d.Put(X::VAT_ACCUMULATOR_REFUND, N(kMax - 5));
         d.Put(X::VAT_ACCUMULATOR_SALE, N(kMax));
       },
       OPERATION_REFUND, 0, 0, 6, VAT_ACCUMULATOR_OVERFLOW},
      {"invalid amount digit", [](Drive& d) { d.Put(X::TOTAL_CARD_SALE, Bytes{0x0A, 0, 0, 0, 0, 0, 0, 0}); },
       OPERATION_SALE, 0, 1, 0, TOTAL_CARD_OVERFLOW_OPEN_NEW_ZREPORT},
      {"operation 2", nullptr, 2, 1, 0, 0, SW_COMMAND_NOT_ALLOWED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Drive d;
    ASSERT_EQ(d.Open(T("2025-03-05 09:10:00")), SW_NO_ERROR);
    // Enough sales behind every refund for the refund check.
    d.Put(X::CASH_ACCUMULATOR_SALE, N(100));
    d.Put(X::VAT_ACCUMULATOR_SALE, N(100));
    if (c.setup) c.setup(d);
    const Bytes before = d.Record();
    d.app->fastSearchStartIndex[0] = 3;
    EXPECT_EQ(d.Register({.time = T("2025-03-05 09:11:00"),
                          .operation = c.operation,
                          .cash = c.cash,
                          .card = c.card,
                          .vat = c.vat}),
              c.want);
    if (c.want == SW_NO_ERROR) {
      EXPECT_EQ(d.Short(c.operation == OPERATION_SALE ? X::TOTAL_SALE_COUNT : X::TOTAL_REFUND_COUNT), 29999);
      EXPECT_EQ(d.Register({.time = T("2025-03-05 09:12:00"), .operation = c.operation}),
                TOTAL_COUNT_OVERFLOW_OPEN_NEW_ZREPORT);
      continue;
    }
    EXPECT_EQ(d.Record(), before);
    EXPECT_TRUE(d.fm->FileSystem->ReceiptSlot(0).empty());
    EXPECT_EQ(d.app->fastSearchStartIndex[0], 3);  // refused before a slot was chosen
  }
}

// Advance and credit receipts get a number and a cipher key but no fiscal sign, and leave every
// total and accumulator alone; other types are refused.
TEST(FiscalMemoryReceipt, AdvanceAndCreditReceipts) {
  struct Case {
    std::uint8_t type, operation;
    SW want;
  };
  for (const Case& c : {Case{TYPE_ADVANCE, OPERATION_SALE, SW_NO_ERROR}, {TYPE_ADVANCE, OPERATION_REFUND, SW_NO_ERROR},
                        {TYPE_CREDIT, OPERATION_SALE, SW_NO_ERROR}, {TYPE_CREDIT, OPERATION_REFUND, SW_NO_ERROR},
                        {3, OPERATION_SALE, SW_COMMAND_NOT_ALLOWED}, {0xFF, OPERATION_REFUND, SW_COMMAND_NOT_ALLOWED},
                        {TYPE_ADVANCE, 7, SW_NO_ERROR}}) {
    SCOPED_TRACE(::testing::Message() << int(c.type) << "/" << int(c.operation));
    Drive d;
    ASSERT_EQ(d.Open(T("2025-03-05 09:10:00")), SW_NO_ERROR);
    ASSERT_NE(d.Sale(1000, 100), 0u);
    const Bytes before = d.Record();
    ASSERT_EQ(d.Register({.time = d.Tick(), .type = c.type, .operation = c.operation, .cash = 70, .card = 30, .vat = 9}),
              c.want);
    const Receipt& r = d.app->RamReceipt;
    const Bytes after = d.Record();
    if (c.want != SW_NO_ERROR) {
      EXPECT_EQ(after, before);
      continue;
    }
    EXPECT_EQ(Drive::Get(r, Receipt::RECEIPT_SEQ), N(2));
    EXPECT_NE(Drive::Get(r, Receipt::CIPHER_KEY), Bytes(32, 0));
    EXPECT_EQ(Drive::Get(r, Receipt::FISCAL_SIGN), Bytes(6, 0));
    // Accumulators (24..71) and the totals (112..163) as before.
    EXPECT_EQ(Bytes(after.begin() + 24, after.begin() + 72), Bytes(before.begin() + 24, before.begin() + 72));
    EXPECT_EQ(Bytes(after.begin() + 112, after.begin() + 164), Bytes(before.begin() + 112, before.begin() + 164));
    EXPECT_EQ(d.Num(X::LAST_RECEIPT_SEQ), 2u);
    EXPECT_EQ(d.Short(X::RECEIPTS_COUNT), 2);
    EXPECT_EQ(d.Short(X::CURRENT_RECEIPT_INDEX), 1);
  }
}

TEST(FiscalMemoryReceipt, SequenceNumberLimit) {
  Drive d;
  ASSERT_EQ(d.Open(T("2025-03-05 09:10:00")), SW_NO_ERROR);
  d.Put(X::RECEIPT_SEQ, N(kMax - 1));
  ASSERT_EQ(d.Sale(), kMax);
  EXPECT_EQ(d.Num(X::FIRST_RECEIPT_SEQ), kMax);
  const Bytes before = d.Record();
  EXPECT_EQ(d.Register({.time = d.Tick()}), RECIPT_SEQ_MAX_VALUE_REACHED);
  EXPECT_EQ(d.Record(), before);
}

// ---------------------------------------------------------------------------------------------
// Receipt slots

// Acknowledged slots are reused oldest first, in the order the receipts were registered; a new
// slot is allocated only while every allocated slot waits for its acknowledgement.
TEST(FiscalMemorySlots, AcknowledgedSlotsAreReusedOldestFirst) {
  Drive d;
  ASSERT_EQ(d.Open(d.Tick()), SW_NO_ERROR);
  for (int i = 1; i <= 3; i++) ASSERT_EQ(d.Sale(), static_cast<std::uint64_t>(i));
  ASSERT_EQ(d.AckReceipt(1), SW_NO_ERROR);
  ASSERT_EQ(d.AckReceipt(2), SW_NO_ERROR);
  const filesystem::Block slot0 = d.fm->FileSystem->ReceiptSlot(0);
  EXPECT_NE(Drive::Get(d.fm->NvmReceipt, Receipt::ACKNOWLEDGED_TIME), Bytes(8, 0));

  struct Want {
    std::uint64_t seq;
    std::int16_t slot, allocated;
  };
  for (const Want& w : {Want{4, 0, 3}, {5, 1, 3}, {6, 3, 4}, {7, 4, 5}}) {
    ASSERT_EQ(d.Sale(), w.seq);
    EXPECT_EQ(d.Short(X::CURRENT_RECEIPT_INDEX), w.slot) << w.seq;
    EXPECT_EQ(d.Short(X::ALLOCATED_RECEIPT_COUNT), w.allocated) << w.seq;
    Receipt stored;
    ASSERT_EQ(d.fm->LoadReceipt(w.slot, stored), w.slot);
    EXPECT_EQ(Drive::Get(stored, Receipt::RECEIPT_SEQ), N(w.seq));
    EXPECT_EQ(Drive::Get(stored, Receipt::ACKNOWLEDGED_TIME), Bytes(8, 0));  // the old stamp is gone
  }
  EXPECT_EQ(d.fm->FileSystem->ReceiptSlot(0).data(), slot0.data());
  EXPECT_EQ(d.Short(X::RECEIPTS_COUNT), 5);
}

// Out of receipt slots: 90FF without NVM for a new slot, 90F1 when all 256 slots wait.
TEST(FiscalMemorySlots, ReceiptMemoryFull) {
  {
    SCOPED_TRACE("no NVM");
    Drive d(kConstructionNVM + 3 * kBlock + kLeftover);
    ASSERT_EQ(d.Open(d.Tick()), SW_NO_ERROR);
    for (int i = 0; i < 3; i++) ASSERT_NE(d.Sale(), 0u);
    const Bytes before = d.Record();
    d.app->fastSearchStartIndex[0] = 2;
    EXPECT_EQ(d.Register({.time = d.Tick()}), NOT_ENOUGH_MEMORY);
    EXPECT_EQ(d.Record(), before);
    EXPECT_EQ(d.app->fastSearchStartIndex[0], -1);
    ASSERT_EQ(d.AckReceipt(2), SW_NO_ERROR);
    EXPECT_EQ(d.Sale(), 4u);  // into the acknowledged slot
    EXPECT_EQ(d.Short(X::CURRENT_RECEIPT_INDEX), 1);
  }
  {
    SCOPED_TRACE("all slots wait");
    Drive d(kConstructionNVM + 256 * kBlock + kLeftover);
    ASSERT_EQ(d.Open(d.Tick()), SW_NO_ERROR);
    for (int i = 0; i < 256; i++) ASSERT_EQ(d.Register({.time = d.Tick(1s)}), SW_NO_ERROR) << i;
    EXPECT_EQ(d.Short(X::ALLOCATED_RECEIPT_COUNT), 256);
    EXPECT_EQ(d.Short(X::RECEIPTS_COUNT), 256);
    const Bytes before = d.Record();
    EXPECT_EQ(d.Register({.time = d.Tick(1s)}), RECEIPTS_MEMORY_FULL);
    EXPECT_EQ(d.Record(), before);
  }
}

// Without NVM an opening borrows the highest receipt slot's block, but never the last one and
// never while a receipt waits for its acknowledgement.
TEST(FiscalMemorySlots, OpeningBorrowsAReceiptBlock) {
  struct Case {
    const char* name;
    int receipts, unacknowledged;
    SW want;
  };
  for (const Case& c : {Case{"five slots", 5, 0, SW_NO_ERROR}, {"two slots", 2, 0, SW_NO_ERROR},
                        {"one slot", 1, 0, NOT_ENOUGH_MEMORY}, {"one waits", 5, 1, NOT_ENOUGH_MEMORY}}) {
    SCOPED_TRACE(c.name);
    Drive d(kConstructionNVM + c.receipts * kBlock + kLeftover);
    ASSERT_EQ(d.Open(d.Tick()), SW_NO_ERROR);
    for (int i = 1; i <= c.receipts; i++) ASSERT_NE(d.Sale(), 0u);
    for (int i = 1; i <= c.receipts - c.unacknowledged; i++) ASSERT_EQ(d.AckReceipt(i), SW_NO_ERROR);
    ASSERT_EQ(d.Close(d.Tick()), SW_NO_ERROR);
    const Bytes before = d.Record();
    const filesystem::Block last = d.fm->FileSystem->ReceiptSlot(static_cast<std::int16_t>(c.receipts - 1));
    EXPECT_EQ(d.Open(d.Tick()), c.want);
    if (c.want != SW_NO_ERROR) {
      EXPECT_EQ(d.fm->XReportIndex, 0);
      EXPECT_EQ(d.Record(), before);
      EXPECT_FALSE(d.fm->FileSystem->ReceiptSlot(static_cast<std::int16_t>(c.receipts - 1)).empty());
      continue;
    }
    EXPECT_EQ(d.fm->XReportIndex, 1);
    EXPECT_EQ(d.Short(X::ALLOCATED_RECEIPT_COUNT), c.receipts - 1);
    EXPECT_EQ(d.Short(X::BORROWED_RECEIPT_FILES_COUNT), 1);
    EXPECT_EQ(d.fm->FileSystem->XReportSlot(1).data(), last.data());
    EXPECT_TRUE(d.fm->FileSystem->ReceiptSlot(static_cast<std::int16_t>(c.receipts - 1)).empty());
    EXPECT_EQ(d.Slot(0), before);
    // Registering goes on in the remaining slots.
    EXPECT_NE(d.Sale(), 0u);
  }
}

TEST(FiscalMemorySlots, ThirtyTwoZReportsFillTheXReportArea) {
  Drive d;
  for (int i = 0; i < 32; i++) d.Cycle();
  ASSERT_EQ(d.failed, SW_NO_ERROR);
  EXPECT_EQ(d.fm->XReportIndex, 31);
  EXPECT_EQ(d.Short(X::ALLOCATED_ZREPORT_COUNT), 32);
  const Bytes before = d.Record();
  EXPECT_EQ(d.Open(d.Tick()), ZREPORTS_MEMORY_FULL);
  EXPECT_EQ(d.Record(), before);
}

// ---------------------------------------------------------------------------------------------
// Acknowledgements

TEST(FiscalMemoryAck, ReceiptAcknowledgementStampsOnce) {
  Drive d;
  EXPECT_EQ(d.AckReceipt(1), NOT_FOUND);  // before the first receipt
  ASSERT_EQ(d.Open(d.Tick()), SW_NO_ERROR);
  for (int i = 0; i < 6; i++) ASSERT_NE(d.Sale(), 0u);
  ASSERT_EQ(d.Short(X::RECEIPTS_COUNT), 6);

  const Bytes stamp = d.Tick();
  ASSERT_EQ(d.AckReceipt(5, -1, {}, stamp), SW_NO_ERROR);
  Receipt slot4;
  ASSERT_EQ(d.fm->LoadReceipt(4, slot4), 4);
  EXPECT_EQ(Drive::Get(slot4, Receipt::ACKNOWLEDGED_TIME), stamp);
  EXPECT_EQ(d.Short(X::RECEIPTS_COUNT), 5);
  const Bytes record = d.Record();
  const Bytes receipt = Drive::Get(slot4, Field{0, 192});
  EXPECT_EQ(d.AckReceipt(5, -1, {}, d.Tick()), SW_NO_ERROR);  // repeated: nothing changes
  EXPECT_EQ(Drive::Get(slot4, Field{0, 192}), receipt);
  EXPECT_EQ(d.Record(), record);

  EXPECT_EQ(d.AckReceipt(99), NOT_FOUND);
  EXPECT_EQ(d.Record(), record);
}

// The hint is only a first guess: a wrong slot, a slot beyond the allocated ones and a negative
// index (P1 with bit 7 set) all fall back to the search.
TEST(FiscalMemoryAck, ReceiptHints) {
  for (std::int16_t hint : {std::int16_t{2}, std::int16_t{0}, std::int16_t{3}, std::int16_t{4}, std::int16_t{255},
                            std::int16_t{-1}, std::int16_t{-2}, std::int16_t{-32768}}) {
    SCOPED_TRACE(hint);
    Drive d;
    ASSERT_EQ(d.Open(d.Tick()), SW_NO_ERROR);
    for (int i = 0; i < 4; i++) ASSERT_NE(d.Sale(), 0u);
    ASSERT_EQ(d.AckReceipt(3, hint), SW_NO_ERROR);
    Receipt slot2;
    ASSERT_EQ(d.fm->LoadReceipt(2, slot2), 2);
    EXPECT_NE(Drive::Get(slot2, Receipt::ACKNOWLEDGED_TIME), Bytes(8, 0));
    EXPECT_EQ(d.Short(X::RECEIPTS_COUNT), 3);
    EXPECT_EQ(d.AckReceipt(9, hint), NOT_FOUND);
  }
}

// The oldest unacknowledged time stays until no receipt waits; only the recount lowers it.
TEST(FiscalMemoryAck, FirstUnacknowledgedTimeAndTheRecount) {
  Drive d;
  ASSERT_EQ(d.Open(d.Tick()), SW_NO_ERROR);
  const Bytes t1 = d.Tick();
  ASSERT_EQ(d.Register({.time = t1}), SW_NO_ERROR);
  const Bytes t2 = d.Tick();
  ASSERT_EQ(d.Register({.time = t2}), SW_NO_ERROR);
  ASSERT_EQ(d.AckReceipt(1), SW_NO_ERROR);
  EXPECT_EQ(d.Get(X::FIRST_UNACKNOWLEDGED_RECEIPT_TIME), t1);
  EXPECT_EQ(d.Short(X::RECEIPTS_COUNT), 1);

  const Bytes fix{0, 0, 0, 0, 0, 0xFF};
  d.Sync(fix);  // receipt 2 is later than the stored time: kept
  EXPECT_EQ(d.Get(X::FIRST_UNACKNOWLEDGED_RECEIPT_TIME), t1);
  EXPECT_EQ(d.Short(X::RECEIPTS_COUNT), 1);

  // A stale count and a time later than the waiting receipt (as a restored image may carry).
  d.PutShort(X::RECEIPTS_COUNT, 7);
  d.Put(X::FIRST_UNACKNOWLEDGED_RECEIPT_TIME, d.Tick());
  d.Sync(fix);
  EXPECT_EQ(d.Get(X::FIRST_UNACKNOWLEDGED_RECEIPT_TIME), t2);
  EXPECT_EQ(d.Short(X::RECEIPTS_COUNT), 1);
  d.Put(X::FIRST_UNACKNOWLEDGED_RECEIPT_TIME, Bytes(8, 0));
  d.Sync(fix);
  EXPECT_EQ(d.Get(X::FIRST_UNACKNOWLEDGED_RECEIPT_TIME), t2);

  ASSERT_EQ(d.AckReceipt(2), SW_NO_ERROR);
  EXPECT_EQ(d.Get(X::FIRST_UNACKNOWLEDGED_RECEIPT_TIME), Bytes(8, 0));
  EXPECT_EQ(d.Short(X::RECEIPTS_COUNT), 0);
  d.PutShort(X::RECEIPTS_COUNT, 3);
  d.Sync(fix);
  EXPECT_EQ(d.Short(X::RECEIPTS_COUNT), 0);
  EXPECT_EQ(d.Get(X::FIRST_UNACKNOWLEDGED_RECEIPT_TIME), Bytes(8, 0));
}

TEST(FiscalMemoryAck, ZReportAcknowledgement) {
  Drive d;
  Bytes closed[3];
  for (Bytes& c : closed) {
    ASSERT_EQ(d.Open(d.Tick()), SW_NO_ERROR);
    ASSERT_NE(d.Sale(), 0u);
    c = d.Tick();
    ASSERT_EQ(d.Close(c), SW_NO_ERROR);
    ASSERT_EQ(d.AckReceipt(d.Num(X::RECEIPT_SEQ)), SW_NO_ERROR);
  }
  ASSERT_EQ(d.fm->XReportIndex, 2);
  struct Case {
    const char* name;
    int zreport;
    std::int16_t hint;
  };
  for (const Case& c : {Case{"search finds the oldest", 0, -1}, {"right hint", 1, 1}, {"wrong hint", 0, 2},
                        {"hint beyond", 2, 3}, {"negative hint", 1, -5}, {"again, newer stamp", 0, 0}}) {
    SCOPED_TRACE(c.name);
    const Bytes stamp = d.Tick();
    ASSERT_EQ(d.AckZReport(closed[c.zreport], c.hint, {}, stamp), SW_NO_ERROR);
    XReport x;
    x.Set_(d.fm->FileSystem->XReportSlot(static_cast<std::int16_t>(c.zreport)), 0);
    EXPECT_EQ(Drive::Get(x, X::ACKNOWLEDGED_TIME), stamp);
  }
  const Bytes slots[] = {d.Slot(0), d.Slot(1), d.Slot(2)};
  EXPECT_EQ(d.AckZReport(T("2025-03-05 09:00:00")), NOT_FOUND);
  for (int i = 0; i < 3; i++) EXPECT_EQ(d.Slot(static_cast<std::int16_t>(i)), slots[i]);

  // A fiscal memory that was never initialised has no Z-report.
  records::Ack& ack = d.AckRecord(closed[0], {1}, d.Tick());
  EXPECT_EQ(d.app->prodFiscalMemory.AckZReport(ack, -1), NOT_FOUND);
}

// ---------------------------------------------------------------------------------------------
// Settings

TEST(FiscalMemorySettings, SwitchesOfAnAppliedRecord) {
  using settings::LOCK_CODE;
  using settings::MAINTENANCE_CODE;
  using settings::POS_UNLOCK_CODE;
  struct State {
    bool locked, maintenance, posLock, posAuth;
  };
  struct Case {
    const char* name;
    Bytes settings;  // bytes 0..7
    State before, after;
  };
  const State all{true, true, true, true}, none{false, false, false, false};
  const Case cases[] = {
      {"lock code locks", {0, 0, 0, 0, 0, 0, LOCK_CODE}, none, {true, false, false, false}},
      {"unlock value unlocks", {0, 0, 0, 0, 0, 0, 0x01}, all, {false, false, true, true}},
      {"any other non-zero unlocks", {0, 0, 0, 0, 0, 0, 0x7F}, all, {false, false, true, true}},
      {"lock byte 0 keeps locked", {}, all, {true, false, true, true}},
      {"lock byte 0 keeps unlocked", {}, none, none},
      {"maintenance code", {0, 0, MAINTENANCE_CODE}, none, {false, true, false, false}},
      {"maintenance other value", {0, 0, 0x01}, all, {true, false, true, true}},
      {"POS unlock", {0, 0, 0, POS_UNLOCK_CODE}, all, {true, false, false, false}},
      {"POS unlock other value", {0, 0, 0, 0x01}, all, {true, false, true, true}},
      {"all at once", {0, 0, MAINTENANCE_CODE, POS_UNLOCK_CODE, 0, 0, 0x01}, all, {false, true, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Drive d;
    d.fm->Locked = c.before.locked;
    d.app->maintenanceMode[0] = c.before.maintenance;
    d.fm->PosLockSet = c.before.posLock;
    d.app->posAuthState[0] = c.before.posAuth;
    const Bytes before = d.Record();
    d.Sync(c.settings);
    EXPECT_EQ(d.fm->Locked, c.after.locked);
    EXPECT_EQ(d.app->maintenanceMode[0], c.after.maintenance);
    EXPECT_EQ(d.fm->PosLockSet, c.after.posLock);
    EXPECT_EQ(d.app->posAuthState[0], c.after.posAuth);
    EXPECT_EQ(d.Record(), before);
  }
}

// The update-time byte moves LAST_OPERATION_TIME forward to ACK_TIME, never backwards; later
// operations must then be later than ACK_TIME.
TEST(FiscalMemorySettings, AdoptingTheOperatorsTime) {
  struct Case {
    const char* name;
    std::uint8_t update;
    const char* ackTime;
    const char* want;
  };
  for (const Case& c : {Case{"later", 0xFF, "2025-03-05 12:00:00", "2025-03-05 12:00:00"},
                        {"equal", 0x01, "2025-03-05 09:00:52", "2025-03-05 09:00:52"},
                        {"earlier", 0xFF, "2025-03-05 08:00:00", "2025-03-05 09:00:52"},
                        {"byte 0", 0x00, "2025-03-05 12:00:00", "2025-03-05 09:00:52"}}) {
    SCOPED_TRACE(c.name);
    Drive d;
    d.Sync({0, 0, 0, 0, 0, 0, 0, c.update}, T(c.ackTime));
    EXPECT_EQ(d.Get(X::LAST_OPERATION_TIME), T(c.want));
  }
  Drive d;
  d.Sync({0, 0, 0, 0, 0, 0, 0, 0xFF}, T("2025-03-05 12:00:00"));
  EXPECT_EQ(d.Open(T("2025-03-05 12:00:00")), DATETIME_IS_IN_THE_PAST);
  EXPECT_EQ(d.Open(T("2025-03-05 12:00:01")), SW_NO_ERROR);
  // Acknowledgements apply settings too, and only when they match.
  ASSERT_EQ(d.Register({.time = T("2025-03-05 12:01:00")}), SW_NO_ERROR);
  EXPECT_EQ(d.AckReceipt(9, -1, {0, 0, 0, 0, 0, 0, 0, 0xFF}, T("2025-03-05 13:00:00")), NOT_FOUND);
  EXPECT_EQ(d.Get(X::LAST_OPERATION_TIME), T("2025-03-05 12:01:00"));
  EXPECT_EQ(d.AckReceipt(1, -1, {0, 0, 0, 0, 0, 0, 0, 0xFF}, T("2025-03-05 13:00:00")), SW_NO_ERROR);
  EXPECT_EQ(d.Get(X::LAST_OPERATION_TIME), T("2025-03-05 13:00:00"));
}

// The operator's own frames (built with the shared key the drive derives) drive the settings
// and the acknowledgement as the operator means them.
TEST(FiscalMemorySettings, FramesOfTheOperator) {
  Drive d;
  const auto tid = codec::NewTerminalID(d.fm->TerminalID);
  ASSERT_TRUE(tid.has_value());
  const Bytes& key = d.app->testCrypto.EcdhKey;
  // Decrypts a frame into tempBuffer0 as the commands do and checks its hash.
  const auto open = [&](const std::vector<std::uint8_t>& frame) -> records::Ack& {
    d.app->testCrypto.Decrypt(frame, 0, d.app->tempBuffer0, 0, 32);
    d.app->testCrypto.SecretHash(d.app->tempBuffer0, 0, d.app->tempBuffer0, 32, 32);
    EXPECT_EQ(Bytes(d.app->tempBuffer0.begin() + 32, d.app->tempBuffer0.begin() + 64),
              Bytes(frame.begin() + 32, frame.end()));
    d.app->Ack.Set_(d.app->tempBuffer0, 0);
    return d.app->Ack;
  };
  d.fm->PosLockSet = true;
  d.app->posAuthState[0] = true;
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  const auto sync = codec::MakeServerSyncState0400(key, *tid, d.fm->SyncChallenge, true, false, false, true, true,
                                                   true, true, now);
  ASSERT_TRUE(sync.has_value());
  d.fm->ApplySettings(open(*sync), d.app->tempBuffer1, 0);
  EXPECT_FALSE(d.fm->Locked);
  EXPECT_TRUE(d.app->maintenanceMode[0]);
  EXPECT_FALSE(d.fm->PosLockSet);
  EXPECT_FALSE(d.app->posAuthState[0]);
  const bcd::PackedTime packed = bcd::PackTimeLocal(now);
  EXPECT_EQ(d.Get(X::LAST_OPERATION_TIME), Bytes(packed.begin(), packed.end()));

  d.Put(X::LAST_OPERATION_TIME, T("2025-03-05 09:00:52"));
  ASSERT_EQ(d.Open(d.Tick()), SW_NO_ERROR);
  ASSERT_EQ(d.Sale(), 1u);
  const auto ack = codec::MakeServerAckMessageReceipt0400(key, *tid, N(1), true, true, false, now);
  ASSERT_TRUE(ack.has_value());
  records::Ack& record = open(*ack);
  ASSERT_EQ(d.fm->AckReceipt(record, 0, d.app->tempBuffer1, 0), SW_NO_ERROR);
  d.fm->ApplySettings(record, d.app->tempBuffer1, 0);
  EXPECT_TRUE(d.fm->Locked);
  EXPECT_FALSE(d.app->maintenanceMode[0]);
  EXPECT_EQ(d.Short(X::RECEIPTS_COUNT), 0);
  EXPECT_EQ(Drive::Get(d.fm->NvmReceipt, Receipt::ACKNOWLEDGED_TIME), Bytes(packed.begin(), packed.end()));
}

// ---------------------------------------------------------------------------------------------
// Compaction

// A drive whose later X-reports live in borrowed receipt blocks: NVM for X-report slot 0 and
// `ownSlots` more, four receipt slots; `zreports` closed and acknowledged Z-reports, then one open.
Drive BorrowingDrive(int ownSlots, int zreports) {
  Drive d(kConstructionNVM + (ownSlots + 4) * kBlock + kLeftover);
  EXPECT_EQ(d.Open(d.Tick()), SW_NO_ERROR);
  for (int i = 0; i < 4; i++) EXPECT_NE(d.Sale(), 0u);
  for (int i = 1; i <= 4; i++) EXPECT_EQ(d.AckReceipt(i), SW_NO_ERROR);
  const Bytes closed = d.Tick();
  EXPECT_EQ(d.Close(closed), SW_NO_ERROR);
  EXPECT_EQ(d.AckZReport(closed), SW_NO_ERROR);
  for (int i = 1; i < zreports; i++) d.Cycle();
  EXPECT_EQ(d.Open(d.Tick()), SW_NO_ERROR);
  EXPECT_EQ(d.failed, SW_NO_ERROR);
  return d;
}

const Bytes kShrink{0, 0, 0, 0, settings::SHRINK_CODE};

TEST(FiscalMemoryShrink, ReturnsBorrowedBlocksAndMovesTheLiveRecordToSlotZero) {
  Drive d = BorrowingDrive(1, 3);  // slot 1 from NVM, slots 2 and 3 borrowed
  ASSERT_EQ(d.fm->XReportIndex, 3);
  ASSERT_EQ(d.Short(X::BORROWED_RECEIPT_FILES_COUNT), 2);
  ASSERT_EQ(d.Short(X::ALLOCATED_RECEIPT_COUNT), 2);
  ASSERT_EQ(d.Short(X::ALLOCATED_ZREPORT_COUNT), 4);
  ASSERT_EQ(d.Short(X::RECEIPTS_COUNT), 0);
  const filesystem::Block block3 = d.fm->FileSystem->XReportSlot(3), block2 = d.fm->FileSystem->XReportSlot(2);
  const Bytes live = d.Record();

  d.Sync(kShrink);
  EXPECT_EQ(d.fm->XReportIndex, 0);
  EXPECT_EQ(d.fm->FileSystem->ReceiptSlot(2).data(), block3.data());
  EXPECT_EQ(d.fm->FileSystem->ReceiptSlot(3).data(), block2.data());
  EXPECT_TRUE(d.fm->FileSystem->XReportSlot(2).empty());
  EXPECT_TRUE(d.fm->FileSystem->XReportSlot(3).empty());
  EXPECT_EQ(d.Short(X::BORROWED_RECEIPT_FILES_COUNT), 0);
  EXPECT_EQ(d.Short(X::ALLOCATED_RECEIPT_COUNT), 4);
  EXPECT_EQ(d.Short(X::ALLOCATED_ZREPORT_COUNT), 2);
  // The live record, open Z-report included, continues in slot 0.
  Bytes want = live;
  want[80] = 0, want[81] = 0;    // borrowed
  want[76] = 0, want[77] = 4;    // allocated receipts
  want[74] = 0, want[75] = 2;    // allocated Z-reports
  EXPECT_EQ(d.Slot(0), want);

  // Business goes on: the returned slots take receipts, the next opening uses slot 1 again.
  for (int i = 0; i < 4; i++) EXPECT_NE(d.Sale(), 0u);
  EXPECT_EQ(d.Short(X::ALLOCATED_RECEIPT_COUNT), 4);
  ASSERT_EQ(d.Close(d.Tick()), SW_NO_ERROR);
  for (std::uint64_t s = d.Num(X::RECEIPT_SEQ) - 3; s <= d.Num(X::RECEIPT_SEQ); s++) {
    ASSERT_EQ(d.AckReceipt(s), SW_NO_ERROR);
  }
  EXPECT_EQ(d.Open(d.Tick()), SW_NO_ERROR);
  EXPECT_EQ(d.fm->XReportIndex, 1);
}

// Nothing is compacted while an older Z-report waits for its acknowledgement or nothing is
// older; without borrowed blocks, or while receipts wait, the live record still moves to slot 0
// but no block is returned.
TEST(FiscalMemoryShrink, WhatStopsACompaction) {
  {
    SCOPED_TRACE("current slot 0");
    Drive d;
    ASSERT_EQ(d.Open(d.Tick()), SW_NO_ERROR);
    const Bytes before = d.Record();
    d.Sync(kShrink);
    EXPECT_EQ(d.fm->XReportIndex, 0);
    EXPECT_EQ(d.Record(), before);
  }
  {
    SCOPED_TRACE("an older Z-report waits");
    Drive d;
    d.Cycle();
    ASSERT_EQ(d.Open(d.Tick()), SW_NO_ERROR);
    ASSERT_NE(d.Sale(), 0u);
    ASSERT_EQ(d.Close(d.Tick()), SW_NO_ERROR);  // Z-report 1 closed, not acknowledged
    ASSERT_EQ(d.AckReceipt(2), SW_NO_ERROR);
    ASSERT_EQ(d.Open(d.Tick()), SW_NO_ERROR);
    ASSERT_EQ(d.fm->XReportIndex, 2);
    const Bytes slots[] = {d.Slot(0), d.Slot(1), d.Slot(2)};
    d.Sync(kShrink);
    EXPECT_EQ(d.fm->XReportIndex, 2);
    for (int i = 0; i < 3; i++) EXPECT_EQ(d.Slot(static_cast<std::int16_t>(i)), slots[i]);
  }
  {
    SCOPED_TRACE("a receipt waits");
    Drive d = BorrowingDrive(1, 3);
    ASSERT_NE(d.Sale(), 0u);
    const Bytes live = d.Record();
    d.Sync(kShrink);
    EXPECT_EQ(d.fm->XReportIndex, 0);
    EXPECT_EQ(d.Slot(0), live);
    EXPECT_EQ(d.Short(X::BORROWED_RECEIPT_FILES_COUNT), 2);
    EXPECT_FALSE(d.fm->FileSystem->XReportSlot(3).empty());
  }
}

// The settings run in order: the recount comes before the compaction, so a stale count does
// not keep borrowed blocks away, and an adopted time lands in slot 0 with the live record.
TEST(FiscalMemoryShrink, RecountBeforeCompaction) {
  for (bool fix : {false, true}) {
    SCOPED_TRACE(fix ? "fix and shrink" : "shrink alone");
    Drive d = BorrowingDrive(1, 3);
    d.PutShort(X::RECEIPTS_COUNT, 2);  // stale: every receipt is acknowledged
    d.Sync({0, 0, 0, 0, settings::SHRINK_CODE, static_cast<std::uint8_t>(fix ? 0xFF : 0), 0x01, 0xFF},
           T("2025-03-05 23:00:00"));
    EXPECT_EQ(d.fm->XReportIndex, 0);
    EXPECT_FALSE(d.fm->Locked);
    EXPECT_EQ(d.Get(X::LAST_OPERATION_TIME), T("2025-03-05 23:00:00"));
    EXPECT_EQ(d.Short(X::RECEIPTS_COUNT), fix ? 0 : 2);
    EXPECT_EQ(d.Short(X::BORROWED_RECEIPT_FILES_COUNT), fix ? 0 : 2);
    EXPECT_EQ(d.Short(X::ALLOCATED_RECEIPT_COUNT), fix ? 4 : 2);
  }
}

// After a compaction that returned the blocks of low X-report slots while higher ones kept
// theirs, a slot below ALLOCATED_ZREPORT_COUNT holds no block: it is no match for a Z-report
// acknowledgement or lookup, never a failure.
TEST(FiscalMemoryShrink, SlotWithoutBlockIsNoMatch) {
  Drive d = BorrowingDrive(0, 3);  // slots 1, 2 and 3 borrowed
  ASSERT_EQ(d.Short(X::BORROWED_RECEIPT_FILES_COUNT), 3);
  ASSERT_NE(d.Sale(), 0u);
  d.Sync(kShrink);  // a receipt waits: moved to slot 0, nothing returned
  ASSERT_EQ(d.fm->XReportIndex, 0);
  ASSERT_EQ(d.AckReceipt(d.Num(X::RECEIPT_SEQ)), SW_NO_ERROR);
  ASSERT_EQ(d.Close(d.Tick()), SW_NO_ERROR);
  const Bytes closed = d.Get(X::CLOSE_TIME);
  ASSERT_EQ(d.AckZReport(closed), SW_NO_ERROR);
  d.Cycle();  // Z-report in slot 1 (its old borrowed block)
  ASSERT_EQ(d.Open(d.Tick()), SW_NO_ERROR);
  ASSERT_EQ(d.fm->XReportIndex, 2);
  ASSERT_EQ(d.failed, SW_NO_ERROR);
  // Slot 2's and slot 1's blocks go back; slot 3 keeps its borrowed block above the count.
  d.Sync(kShrink);
  ASSERT_EQ(d.fm->XReportIndex, 0);
  ASSERT_EQ(d.Short(X::ALLOCATED_ZREPORT_COUNT), 2);
  ASSERT_EQ(d.Short(X::BORROWED_RECEIPT_FILES_COUNT), 1);
  ASSERT_TRUE(d.fm->FileSystem->XReportSlot(1).empty());
  ASSERT_TRUE(d.fm->FileSystem->XReportSlot(2).empty());
  ASSERT_FALSE(d.fm->FileSystem->XReportSlot(3).empty());

  XReport x;
  EXPECT_EQ(d.fm->LoadXReport(d.Current(), 1, x), -1);
  // The search from slot 0 wraps to slot 1, which holds no block; so does the hint.
  EXPECT_EQ(d.AckZReport(T("2025-03-05 08:00:00")), NOT_FOUND);
  EXPECT_EQ(d.AckZReport(T("2025-03-05 08:00:00"), 1), NOT_FOUND);
  // The acknowledged Z-report of slot 0 is still found.
  const std::uint64_t seq = d.Sale();
  ASSERT_NE(seq, 0u);
  const Bytes c = d.Tick();
  ASSERT_EQ(d.Close(c), SW_NO_ERROR);
  EXPECT_EQ(d.AckZReport(c, 1), SW_NO_ERROR);
  // The next opening takes slot 1 again, borrowing a receipt block once more.
  ASSERT_EQ(d.AckReceipt(seq), SW_NO_ERROR);
  EXPECT_EQ(d.Open(d.Tick()), SW_NO_ERROR);
  EXPECT_EQ(d.fm->XReportIndex, 1);
  EXPECT_EQ(d.Short(X::BORROWED_RECEIPT_FILES_COUNT), 2);
}

}  // namespace
}  // namespace orvane::fiscal_drive_emulator::applet::applet0400::fiscalmemory
