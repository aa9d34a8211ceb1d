/*
 * Spends NVM and RAM budgets to their limits, then reads back the free count, the raised text and
 * the captured log line. Each test but the last builds a budget of its own; the last goes through
 * `Reset` and leaves the process-wide pair at its second sizes. A `CapturedLog` must be in scope
 * before the failing call, since it holds only lines written during its life.
 */
#include "orvane/fiscal-drive-emulator/mem/mem.h"

#include <gtest/gtest.h>

#include "orvane/fiscal-drive-emulator/mem/testlog_test.h"

namespace orvane::fiscal_drive_emulator::mem {
namespace {

using javacard::lang::Failure;

// Runs f and returns the text it raised ("" when nothing was raised).
template <class F>
std::string RaisedText(F f) {
  // Catches `Failure` alone; another exception type escapes to the test framework.
  try {
    f();
  } catch (const Failure& e) {
    return e.Text();
  }
  return "";
}

TEST(MemNVM, GrantsExactlyWhatIsFreeThenRefusesWithLogLine) {
  CapturedLog log;
  NonVolatileMemory nvm(100);
  EXPECT_EQ(nvm.New(100).size(), 100u);
  EXPECT_EQ(nvm.Size(), 0);
  EXPECT_EQ(RaisedText([&] { nvm.New(1); }), "No free memory left");
  EXPECT_EQ(nvm.Size(), 0);
  EXPECT_NE(log.Text().find("requested 1 bytes but available 0 bytes of NVM"), std::string::npos) << log.Text();
}

TEST(MemNVM, ArraysAreZeroFilledAndCharged) {
  NonVolatileMemory nvm(1000);
  const Bytes a = nvm.New(300);
  EXPECT_EQ(a, Bytes(300, 0));
  EXPECT_EQ(nvm.Size(), 700);
  const Bytes keys = nvm.New_(Bytes{1, 2, 3});
  EXPECT_EQ(keys, (Bytes{1, 2, 3}));
  EXPECT_EQ(nvm.Size(), 697);
}

TEST(MemNVM, NewSafeReturnsEmptyOnShortageAndKeepsBudget) {
  CapturedLog log;
  NonVolatileMemory nvm(150);
  // The refused 192 bytes leave all 150 free, so the exact fit below still succeeds.
  EXPECT_TRUE(nvm.NewSafe(192).empty());
  EXPECT_EQ(nvm.Size(), 150);
  EXPECT_NE(log.Text().find("requested 192 bytes but available 150 bytes of NVM"), std::string::npos);
  EXPECT_EQ(nvm.NewSafe(150).size(), 150u);
  EXPECT_EQ(nvm.Size(), 0);
}

TEST(MemNVM, NewOfArrayRefusedLikeNew) {
  NonVolatileMemory nvm(10);
  // The array already exists, yet its length of 11 is checked against the 10 free bytes.
  EXPECT_EQ(RaisedText([&] { nvm.New_(Bytes(11)); }), "No free memory left");
  EXPECT_EQ(nvm.Size(), 10);
}

TEST(MemNVM, OverfreeRefusedAndBudgetUnchanged) {
  CapturedLog log;
  NonVolatileMemory nvm(64);
  // Nothing was taken yet, so the most that can come back is 64 - 64 = 0 bytes.
  EXPECT_EQ(RaisedText([&] { nvm.Free(1); }), "Overfree memory");
  EXPECT_EQ(nvm.Size(), 64);
  EXPECT_NE(log.Text().find("released 1 bytes but only 0 bytes can be freed of NVM"), std::string::npos);
  nvm.New(10);
  // After `New(10)` 54 bytes are free and 10 can come back; a release of 11 is refused whole, not
  // cut to 10.
  EXPECT_EQ(RaisedText([&] { nvm.Free(11); }), "Overfree memory");
  EXPECT_NE(log.Text().find("released 11 bytes but only 10 bytes can be freed of NVM"), std::string::npos);
  nvm.Free(10);
  EXPECT_EQ(nvm.Size(), 64);
}

TEST(MemNVM, AvailableMemoryCapsAt32767) {
  // 32768 is one more than an int16 holds; plain narrowing would give -32768.
  EXPECT_EQ(NonVolatileMemory(32768).AvailableMemory(), 32767);
  EXPECT_EQ(NonVolatileMemory(32767).AvailableMemory(), 32767);
  EXPECT_EQ(NonVolatileMemory(2048).AvailableMemory(), 2048);
}

TEST(MemNVM, NegativeRequestRefusedWithoutTouchingBudget) {
  NonVolatileMemory nvm(100);
  EXPECT_NE(RaisedText([&] { nvm.New(-5); }), "");
  // The empty-array answer covers shortage only, so a negative size raises here too.
  EXPECT_NE(RaisedText([&] { nvm.NewSafe(-5); }), "");
  EXPECT_EQ(nvm.Size(), 100);
}

TEST(MemRAM, SixteenBitTestAndExactFit) {
  CapturedLog log;
  RandomAccessMemory ram(8192);
  EXPECT_EQ(ram.New(8000).size(), 8000u);
  EXPECT_EQ(ram.AvailableMemory(), 192);
  // 192 - 193 = -1 is refused; 192 - 192 = 0 below is still granted.
  EXPECT_EQ(RaisedText([&] { ram.New(193); }), "No free memory left");
  EXPECT_NE(log.Text().find("RAM requested 193 bytes but available 192 bytes of RAM"), std::string::npos);
  EXPECT_EQ(ram.AvailableMemory(), 192);
  ram.New(192);
  EXPECT_EQ(ram.AvailableMemory(), 0);
}

TEST(MemBudgets, ResetMakesFullProcessWideBudgets) {
  Reset(2048, 4096);
  EXPECT_EQ(NVM().AvailableMemory(), 2048);
  EXPECT_EQ(RAM().AvailableMemory(), 4096);
  NVM().New(48);
  EXPECT_EQ(NVM().AvailableMemory(), 2000);
  Reset(32 * 1024, 8192);
  EXPECT_EQ(NVM().AvailableMemory(), 32767);
  EXPECT_EQ(NVM().TotalSize(), 32768);
}

}  // namespace
}  // namespace orvane::fiscal_drive_emulator::mem
