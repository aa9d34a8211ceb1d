/*
 * Checks the readers on a 32-byte record whose setting bytes all differ, so a reader using a
 * neighbour's position fails.
 */
#include "orvane/fiscal-drive-emulator/applet/applet0400/settings/settings.h"

#include <gtest/gtest.h>

namespace orvane::fiscal_drive_emulator::applet::applet0400::settings {
namespace {

using javacard::lang::Bytes;

TEST(SettingsReaders, EachReaderReadsItsByte) {
  Bytes rec(32, 0);
  // Index 1 is the reserved byte, so A1 is expected of no reader below.
  for (int i = 0; i < 8; i++) rec[16 + i] = static_cast<std::uint8_t>(0xA0 + i);
  bufferable::BaseBufferable ack(32);
  ack.Set_(rec, 0);
  const Field f{16, 8};
  EXPECT_EQ(GetType(ack, f), 0xA0);
  EXPECT_EQ(MaintenanceMode(ack, f), 0xA2);
  EXPECT_EQ(PosUnlock(ack, f), 0xA3);
  EXPECT_EQ(Shrink(ack, f), 0xA4);
  EXPECT_EQ(Fix(ack, f), 0xA5);
  EXPECT_EQ(LockState(ack, f), 0xA6);
  EXPECT_EQ(UpdateTimeState(ack, f), 0xA7);
  // 25 + 7 = 32 is one past the last index, 31.
  EXPECT_THROW(UpdateTimeState(ack, Field{25, 8}), javacard::lang::Failure);
}

}  // namespace
}  // namespace orvane::fiscal_drive_emulator::applet::applet0400::settings
