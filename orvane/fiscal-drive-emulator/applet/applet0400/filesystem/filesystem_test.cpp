/*
 * Drives the slot store through its public calls, with NVM budgets picked so that each charge
 * shows in mem::NVM().Size(). Tests that need a certain budget call mem::Reset before they
 * allocate. Whether a block is the same one is judged by its data() pointer, and whether it was
 * wiped by writing a byte and looking for it after the call.
 */
#include "orvane/fiscal-drive-emulator/applet/applet0400/filesystem/filesystem.h"

#include <gtest/gtest.h>

#include "orvane/fiscal-drive-emulator/mem/mem.h"
#include "orvane/fiscal-drive-emulator/mem/testlog_test.h"

namespace orvane::fiscal_drive_emulator::applet::applet0400::filesystem {
namespace {

using javacard::lang::Failure;

// True for an empty span as well, so a check that a block exists has to be made separately.
bool AllZero(Block b) {
  return std::all_of(b.begin(), b.end(), [](std::uint8_t x) { return x == 0; });
}

TEST(FilesystemSlots, BlockSizeAndTables) {
  EXPECT_EQ(FileSystem::BLOCK_SIZE, 192);
  FileSystem fs;
  EXPECT_EQ(fs.XReportSlots(), 32);
  EXPECT_EQ(fs.ReceiptSlots(), 256);
  // Slot 31 is the last valid index and merely empty; 32 is one past the end and raises.
  EXPECT_TRUE(fs.XReportSlot(31).empty());
  EXPECT_THROW(fs.XReportSlot(32), Failure);
  EXPECT_THROW(fs.NewReceipt(256), Failure);
  EXPECT_THROW(fs.NewXReport(-1), Failure);
}

TEST(FilesystemSlots, ClearFlagAndReuseWipe) {
  mem::Reset(2048, 1024);
  FileSystem fs;
  Block x = fs.NewXReport_(3, true);
  ASSERT_EQ(x.size(), 192u);
  EXPECT_EQ(mem::NVM().Size(), 2048 - 192);
  x[5] = 0x42;
  EXPECT_EQ(fs.NewXReport_(3, false).data(), x.data());
  EXPECT_EQ(x[5], 0x42);  // untouched
  fs.NewXReport_(3, true);
  EXPECT_TRUE(AllZero(x));
  EXPECT_EQ(mem::NVM().Size(), 2048 - 192);  // no second charge

  Block r = fs.NewReceipt(9);
  r[100] = 1;
  fs.NewReceipt(9);  // an existing receipt slot is always wiped
  EXPECT_TRUE(AllZero(r));
  EXPECT_EQ(fs.ReceiptSlot(9).data(), r.data());
}

TEST(FilesystemSlots, ShortageLogsOnlyWhenTried) {
  CapturedLog log;
  // 150 lies between the 128 bytes needed for a try and the 192 a block takes, so the try is made
  // and fails.
  mem::Reset(150, 1024);
  FileSystem fs;
  EXPECT_TRUE(fs.NewXReport(0).empty());
  EXPECT_TRUE(fs.XReportSlot(0).empty());
  EXPECT_NE(log.Text().find("requested 192 bytes but available 150 bytes of NVM"), std::string::npos);
  CapturedLog quiet;
  // 100 is below 128, so no allocation is tried and the log stays silent.
  mem::Reset(100, 1024);
  EXPECT_TRUE(fs.NewReceipt(0).empty());
  EXPECT_EQ(quiet.Text(), "");
  EXPECT_EQ(mem::NVM().Size(), 100);
}

TEST(FilesystemSlots, BorrowAndReturnMoveTheSameBlock) {
  mem::Reset(4096, 1024);
  FileSystem fs;
  Block r5 = fs.NewReceipt(5);
  r5[0] = 9;
  const auto before = mem::NVM().Size();
  Block x7 = fs.BorrowFromReceiptToXReport(5, 7);
  EXPECT_EQ(x7.data(), r5.data());
  EXPECT_TRUE(AllZero(x7));
  EXPECT_TRUE(fs.ReceiptSlot(5).empty());
  EXPECT_EQ(fs.XReportSlot(7).data(), r5.data());
  EXPECT_EQ(mem::NVM().Size(), before);

  x7[1] = 3;
  // Index 256 is one past the receipt table, and the refusal must come before the wipe, so the 3
  // written above survives.
  EXPECT_FALSE(fs.ReturnBackFromXReportToReceipt(7, 256));
  EXPECT_EQ(fs.XReportSlot(7).data(), r5.data());
  EXPECT_EQ(x7[1], 3);
  EXPECT_TRUE(fs.ReturnBackFromXReportToReceipt(7, 20));
  EXPECT_TRUE(fs.XReportSlot(7).empty());
  EXPECT_EQ(fs.ReceiptSlot(20).data(), r5.data());
  EXPECT_TRUE(AllZero(fs.ReceiptSlot(20)));
  EXPECT_EQ(mem::NVM().Size(), before);

  EXPECT_THROW(fs.BorrowFromReceiptToXReport(5, 1), Failure);       // slot 5 holds no block now
  EXPECT_THROW(fs.ReturnBackFromXReportToReceipt(7, 3), Failure);   // neither does X-report 7
  // Slot 20 does hold a block here, so the failure comes from X-report index 32 alone.
  EXPECT_THROW(fs.BorrowFromReceiptToXReport(20, 32), Failure);
}

TEST(FilesystemSlots, ReplacedBlockStaysValidForViews) {
  mem::Reset(4096, 1024);
  FileSystem fs;
  Block old = fs.NewXReport(2);
  records::XReport view;
  view.Set_(old, 0);
  fs.NewReceipt(0);
  fs.BorrowFromReceiptToXReport(0, 2);  // replaces X-report slot 2's block
  // Writes through the view taken before the replacement, which works because the displaced block
  // is kept alive.
  bufferable::WriteShort(5, view, records::XReport::RECEIPTS_COUNT);  // still a live block
  EXPECT_EQ(bufferable::ReadShort(view, records::XReport::RECEIPTS_COUNT), 5);
}

}  // namespace
}  // namespace orvane::fiscal_drive_emulator::applet::applet0400::filesystem
