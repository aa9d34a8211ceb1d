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

TEST(ReceiptDrivefile, AesAgainstOpenSSL) {
  Bytes plain(64);
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(i * 13);
  // Equal plain blocks give equal cipher blocks: no chaining.
  std::copy(plain.begin(), plain.begin() + 16, plain.begin() + 32);
  for (std::size_t n : {16u, 24u, 32u}) {
    Bytes key(n, 0x3C);
    const Bytes enc = testing::AesEcbEncrypt(key, plain);
    EXPECT_EQ(Bytes(enc.begin(), enc.begin() + 16), Bytes(enc.begin() + 32, enc.begin() + 48));
    auto dec = DecryptECB(key, enc);
    ASSERT_TRUE(dec.has_value());
    EXPECT_EQ(*dec, plain);
  }
  auto bad_key = DecryptECB(Bytes(15), plain);
  ASSERT_FALSE(bad_key.has_value());
  EXPECT_EQ(bad_key.error().Text(), "invalid aes key size 15");
  EXPECT_FALSE(DecryptECB(Bytes(16), Bytes(20)).has_value());
  EXPECT_EQ(DecryptECB(Bytes(16), {}).value(), Bytes{});
}

}  // namespace
}  // namespace orvane::common::lib::receipt::drivefile
