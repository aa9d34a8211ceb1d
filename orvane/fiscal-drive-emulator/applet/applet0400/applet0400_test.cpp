/*
 * Checks the applet as NewApplet leaves it: exact memory charges, the start record byte by byte,
 * shared cells and scratch, and the raises on a bad key or a short budget. A last test drives one
 * SELECT and one deselect. The memory budgets are process-wide, so a test resets them before it
 * builds an applet.
 */
#include "orvane/fiscal-drive-emulator/applet/applet0400/applet0400.h"

#include <gtest/gtest.h>

#include "orvane/common/lib/applet/applet0400/sw/sw.h"
#include "orvane/common/lib/testkeys/testkeys.h"
#include "orvane/fiscal-drive-emulator/applet/applet0400/bcd8/bcd8.h"
#include "orvane/fiscal-drive-emulator/mem/mem.h"

namespace orvane::fiscal_drive_emulator::applet::applet0400 {
namespace {

using javacard::framework::ISOException;
using records::XReport;
namespace testkeys = ::orvane::common::lib::testkeys;

constexpr std::int32_t kNVM = 2048;
constexpr std::int16_t kRAM = 4096;

// The reset must precede NewApplet, because construction charges the budgets and the tests compare
// what is left with the full size.
std::unique_ptr<App> Fresh() {
  mem::Reset(kNVM, kRAM);
  return NewApplet({}, 0, 0, false);
}

// A factory-fresh applet: test mode, "ZZ" terminal id, locked, X-report slot 0 with the start
// record, and the budgets charged exactly by construction.
TEST(Applet0400Construction, FactoryFreshState) {
  auto app = Fresh();
  // 408 is 8 + 8 for the two fiscal memories, 160 for the crypto keys, 192 for X-report slot 0, 8
  // for the terminal id and 32 for the POS key, which leaves 1640 of 2048.
  EXPECT_EQ(mem::NVM().Size(), kNVM - 408);
  // 866 is 256 + 256 + 320 + 2 for the applet's arrays plus 32 for the constant generator, which
  // leaves 3230 of 4096.
  EXPECT_EQ(mem::RAM().AvailableMemory(), kRAM - 866);

  FiscalMemory* fm = app->GetFiscalMemory();
  // An ASSERT, since the checks below dereference the pointer.
  ASSERT_EQ(fm, &app->testFiscalMemory);
  EXPECT_EQ(app->Mode(), MODE_TEST);
  EXPECT_EQ(fm->TerminalID, (Bytes{0x5A, 0x5A, 0, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(fm->Locked);
  EXPECT_FALSE(fm->PosLockSet);
  EXPECT_EQ(fm->PosKey.size(), 32u);
  EXPECT_EQ(fm->XReportIndex, 0);
  EXPECT_EQ(fm->unacknowledgedReceiptStoreHoursLimit, 2);
  EXPECT_EQ(fm->futureTimeHoursLimit, 4);
  EXPECT_EQ(fm->Crypto, &app->testCrypto);
  EXPECT_EQ(fm->SyncChallenge.size(), 8u);
  EXPECT_FALSE(app->posAuthState[0]);
  EXPECT_FALSE(app->maintenanceMode[0]);
  EXPECT_EQ(app->fastSearchStartIndex[0], 0);
  // The cells are shared, not copied.
  EXPECT_EQ(fm->PosAuthState.data(), app->posAuthState.data());
  EXPECT_EQ(fm->MaintenanceMode.data(), app->maintenanceMode.data());
  EXPECT_EQ(fm->FastSearchStartIndex.data(), app->fastSearchStartIndex.data());
  EXPECT_TRUE(app->cplc.empty());
  EXPECT_TRUE(app->testMemoryEater.empty());
  EXPECT_EQ(app->tempBuffer0.size(), 256u);
  EXPECT_EQ(app->tempBuffer1.size(), 256u);
  EXPECT_EQ(app->tempBuffer3.size(), 320u);
  EXPECT_EQ(app->DEBUG.size(), 2u);

  // X-report slot 0: 2025-03-05 09:00:52, current receipt -1, one X-report, nothing else.
  Bytes want(XReport::SIZE, 0);
  // Dates keep the tens digit in the high nibble, so 2025-03-05 reads as 20 25 03 05 and the time
  // as 09 00 52 in the last three bytes. The amounts in bcd8 use the opposite nibble order.
  const Bytes time{0x20, 0x25, 0x03, 0x05, 0x54, 0x09, 0x00, 0x52};
  std::copy(time.begin(), time.end(), want.begin() + XReport::LAST_OPERATION_TIME.offset);
  // The counters are big-endian 16-bit values: -1 fills both bytes with FF, while a count of 1
  // sets only the second byte, index 75.
  want[72] = 0xFF, want[73] = 0xFF;  // CURRENT_RECEIPT_INDEX
  want[75] = 0x01;                   // ALLOCATED_ZREPORT_COUNT
  const filesystem::Block slot0 = fm->FileSystem->XReportSlot(0);
  EXPECT_EQ(Bytes(slot0.begin(), slot0.end()), want);
  // Same address, not just equal content: writing through NvmXReport changes the slot itself.
  EXPECT_EQ(app->NvmXReport.GetBuffer().data(), slot0.data());
  // An empty block marks a slot that was never allocated; the loop starts at 1 because slot 0
  // holds the start record.
  for (std::int16_t i = 1; i < fm->FileSystem->XReportSlots(); i++) EXPECT_TRUE(fm->FileSystem->XReportSlot(i).empty());
  for (std::int16_t i = 0; i < fm->FileSystem->ReceiptSlots(); i++) EXPECT_TRUE(fm->FileSystem->ReceiptSlot(i).empty());

  // The production memory exists but has no file system.
  EXPECT_EQ(app->prodFiscalMemory.FileSystem, nullptr);
  EXPECT_EQ(app->prodFiscalMemory.XReportIndex, -1);
  EXPECT_EQ(app->prodFiscalMemory.SyncChallenge.size(), 8u);
}

TEST(Applet0400Construction, StartsDifferInTheChallengeOnly) {
  auto a = Fresh();
  // Copied by value, because the applet that owns the originals is destroyed before the
  // comparison.
  const Bytes challenge = a->GetFiscalMemory()->SyncChallenge;
  const Bytes tid = a->GetFiscalMemory()->TerminalID;
  // Must go before the second applet is built: its destructor resets the process-wide scratch
  // windows and would take them from the new one.
  a.reset();
  auto b = Fresh();
  EXPECT_NE(b->GetFiscalMemory()->SyncChallenge, challenge);
  EXPECT_EQ(b->GetFiscalMemory()->TerminalID, tid);
  EXPECT_EQ(b->GetFiscalMemory()->FileSystem->XReportSlot(0).size(), 192u);
}

// The packed-decimal arithmetic, the date-time codec and the crypto share offset 0 of
// tempBuffer3 as their scratch.
TEST(Applet0400Construction, ScratchWindowsShareTempBuffer3) {
  auto app = Fresh();
  // The units digit sits in the high nibble: 43 is 34 and 21 is 12, giving 1234, and 70 is 7. The
  // sum 1241 is stored as 14 21.
  Bytes a{0x43, 0x21, 0, 0, 0, 0, 0, 0}, b{0x70, 0, 0, 0, 0, 0, 0, 0};  // 1234 + 7
  bufferable::Buffer va(8), vb(8);
  va.Set_(a, 0);
  vb.Set_(b, 0);
  ASSERT_TRUE(bcd8::Add(va, {0, 8}, vb, {0, 8}));
  EXPECT_EQ(a, (Bytes{0x14, 0x21, 0, 0, 0, 0, 0, 0}));
  // Add leaves its sum behind in the scratch window, which shows where that window lies.
  EXPECT_EQ(Bytes(app->tempBuffer3.begin(), app->tempBuffer3.begin() + 8), a);
  // The crypto's Hash copies its input to the start of the scratch.
  Bytes in(40, 0x3C), out(32);
  // The 40 input bytes overwrite the sum left by Add, so both modules use the same offset.
  app->testCrypto.Hash(in, 0, out, 0, 40);
  EXPECT_EQ(Bytes(app->tempBuffer3.begin(), app->tempBuffer3.begin() + 40), in);
}

TEST(Applet0400Construction, FailedSelfCheckRaises6F00) {
  mem::Reset(kNVM, kRAM);
  crypto::TestKeys keys = crypto::DefaultTestKeys();
  // Only the public key is swapped, for the operator's, so it no longer belongs with the other
  // test keys and the self-check fails.
  keys.PublicKey = Bytes(testkeys::OperatorPublicKey.begin(), testkeys::OperatorPublicKey.end());
  try {
    NewApplet({}, 0, 0, false, keys);
    // Reached only when nothing was raised; FAIL returns from the test and does not throw, so the
    // handler below cannot swallow it.
    FAIL() << "no raise";
  } catch (const ISOException& e) {
    EXPECT_EQ(static_cast<std::uint16_t>(e.GetReason()), 0x6F00);
  }
}

TEST(Applet0400Construction, TooLittleMemoryRaises) {
  // One byte below the need of 408, then one below 866 for RAM; the exact amounts must pass. The
  // last case also turns debug printing on, which therefore costs no budget.
  mem::Reset(407, kRAM);
  EXPECT_THROW(NewApplet({}, 0, 0, false), javacard::lang::Failure);
  mem::Reset(kNVM, 865);
  EXPECT_THROW(NewApplet({}, 0, 0, false), javacard::lang::Failure);
  mem::Reset(408, 866);
  EXPECT_NO_THROW(NewApplet({}, 0, 0, true));
}

// SELECT resets the receipt-file search start; deselect drops the POS authentication and
// nothing else.
TEST(Applet0400Selection, SelectAndDeselect) {
  auto app = Fresh();
  FiscalMemory* fm = app->GetFiscalMemory();
  fm->PosLockSet = true;
  app->posAuthState[0] = true;
  // Neither the value set at construction, 0, nor the -1 expected after SELECT, so the reset is
  // visible.
  app->fastSearchStartIndex[0] = 5;
  app->Select();
  EXPECT_TRUE(app->selecting);
  javacard::framework::ApduImpl select(Bytes(1024, 0));
  app->Process(select);
  EXPECT_FALSE(app->selecting);
  EXPECT_FALSE(select.HasOutput);
  EXPECT_EQ(app->fastSearchStartIndex[0], -1);
  // SELECT leaves the POS authentication alone; it is Deselect that clears it.
  EXPECT_TRUE(app->posAuthState[0]);

  app->Deselect();
  EXPECT_FALSE(app->posAuthState[0]);
  EXPECT_TRUE(fm->PosLockSet);
  EXPECT_TRUE(fm->Locked);
}

}  // namespace
}  // namespace orvane::fiscal_drive_emulator::applet::applet0400
