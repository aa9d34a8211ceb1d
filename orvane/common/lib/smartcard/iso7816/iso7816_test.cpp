/*
 * Pins the status word as a plain number: its two answer bytes in order, its printed forms, and
 * its conversions.
 */
#include "orvane/common/lib/smartcard/iso7816/iso7816.h"

#include <gtest/gtest.h>

namespace orvane::common::lib::smartcard::iso7816 {
namespace {

using ::orvane::common::lib::format::Sprintf;

TEST(Iso7816SW, BytesAndForms) {
  constexpr SW sw = 0x6A82;
  static_assert(sw.Bytes() == std::array<std::uint8_t, 2>{0x6A, 0x82});
  EXPECT_EQ(SW(0x9000).Bytes(), (std::array<std::uint8_t, 2>{0x90, 0x00}));
  EXPECT_EQ(SW(0x0001).Bytes(), (std::array<std::uint8_t, 2>{0x00, 0x01}));
  EXPECT_EQ(Sprintf("%04X", sw), "6A82");
  EXPECT_EQ(Sprintf("%04X", SW(0x61)), "0061");
  EXPECT_EQ(Sprintf("%v", sw), "27266");
  EXPECT_TRUE(sw == 0x6A82);
  // 6 and 9 in the top digit, 0110 and 1001, share no bit, so the mask gives 0.
  EXPECT_EQ(static_cast<std::uint16_t>(sw) & 0x9000, 0x0000);
}

}  // namespace
}  // namespace orvane::common::lib::smartcard::iso7816
