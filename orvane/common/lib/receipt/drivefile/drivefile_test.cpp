/*
 * Checks PaddingSize on worked values: 140 rounds up to 144 and leaves 4, 84 to 96 leaves 12, and
 * 96 needs none.
 */
#include "orvane/common/lib/receipt/drivefile/drivefile.h"

#include <gtest/gtest.h>

#include "orvane/common/lib/receipt/drivefile/signer_test.h"

namespace orvane::common::lib::receipt::drivefile {
namespace {

using testing::Bytes;

TEST(ReceiptDrivefile, PaddingSizes) {
  EXPECT_EQ(PaddingSize(140), 4u);
  EXPECT_EQ(PaddingSize(84), 12u);
  EXPECT_EQ(PaddingSize(96), 0u);
  EXPECT_EQ(PaddingSize(1), 15u);
}

}  // namespace
}  // namespace orvane::common::lib::receipt::drivefile
