/*
 * Checks the shared drive helpers against a scripted card, which pairs each expected command with
 * its answer, so both the bytes sent and the order of the reads are tested. The version test needs
 * no card: it looks at the returned result and at the Stop that was raised with it.
 */
#include "quorvel/cmd/devtool/drivetool/drivetool.h"

#include <gtest/gtest.h>

#include "orvane/common/lib/smartcard/cardtest/scripted_card.h"

namespace quorvel::cmd::devtool::drivetool {
namespace {

namespace cardtest = ::orvane::common::lib::smartcard::cardtest;
using cardtest::Cat;
using cardtest::Hex;

TEST(DriveToolRecords, FiscalMemoryMergesTheIndexFieldsIntoTwoBlankBlocks) {
  const auto ok = Hex("90 00");
  // The first answer's length, 12 hex, is 18 bytes: 10 for the terminal id, 4 for the count and 4
  // for the index. Its command ends in 00, no tags; the second command names 08 tags.
  cardtest::ScriptedCard card({
      // Default fields: terminal id, receipts count 3, and a stale Z-report index 9.
      {Hex("00 00 02 00 00"), Cat({Hex("A1 12 01 08 5A 5A 00 00 00 00 00 00 06 02 00 03 0A 02 00 09"), ok})},
      // The index fields: Z-report index 2, X-reports allocated 4; no receipts allocated.
      {Hex("00 00 02 00 08 09 0A 0B 0C 0D 07 08 0E"), Cat({Hex("A1 08 0A 02 00 02 0C 02 00 04"), ok})},
  });
  applet0400::AppletImpl a(card);
  auto fm = PrintFiscalMemoryInfo(a);
  ASSERT_TRUE(fm.has_value()) << fm.error()->Error();
  EXPECT_TRUE(card.Done());
  EXPECT_EQ(fm->Record.ReceiptsCount, 3);
  EXPECT_EQ(fm->Record.ZReportCurrentIndex, 2);
  EXPECT_EQ(fm->Record.ZReportsAllocated, 4);
  EXPECT_FALSE(fm->Record.ReceiptsAllocated.has_value());
  const std::string& b = fm->Block;
  // The id's first two bytes 5A 5A show as ZZ and the other six as twelve hex digits.
  EXPECT_EQ(b.rfind("  {\n    \"TerminalID\": \"ZZ000000000000\",\n    \"ReceiptSeq\": null,\n", 0), 0u) << b;
  EXPECT_NE(b.find("\n    \"ReceiptsAllocated\": null,\n"), std::string::npos) << b;
  EXPECT_NE(b.find("\n    \"CashAccomulator\": null,\n"), std::string::npos) << b;
  EXPECT_EQ(b.substr(b.size() - 4), "\n  }");

  // A closing line end starts one more line, which gets its two blanks too.
  EXPECT_EQ(Indent("a\n  b\n"), "  a\n    b\n  ");
}

TEST(DriveToolRecords, ReadErrorsComeBackUnchanged) {
  cardtest::ScriptedCard card({{Hex("00 00 01 00 00"), Hex("6F 00")}});
  applet0400::AppletImpl a(card);
  auto info = PrintInfo(a);
  ASSERT_FALSE(info.has_value());
  std::shared_ptr<const applet0400::SWError> sw;
  ASSERT_TRUE(errors::As(info.error(), sw));
  EXPECT_EQ(static_cast<std::uint16_t>(sw->SW), 0x6F00);
}

TEST(DriveToolVersion, OnlyThe0400Applet) {
  for (std::uint16_t v : {0x0400, 0x0401, 0x04FF}) {
    Stop stop;
    EXPECT_TRUE(CheckVersion(v, stop).has_value()) << v;
    EXPECT_FALSE(stop.Raised());
  }
  // 0x03FF and 0x0500 lie one step outside the accepted range.
  for (std::uint16_t v : {0x0300, 0x03FF, 0x0500}) {
    Stop stop;
    EXPECT_FALSE(CheckVersion(v, stop).has_value()) << v;
    EXPECT_EQ(stop.Status(), 1);
    EXPECT_EQ(stop.Err()->Error(), "unsupported version");
  }
}

}  // namespace
}  // namespace quorvel::cmd::devtool::drivetool
