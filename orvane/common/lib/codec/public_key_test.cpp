/*
 * Checks the conversion of a 64-byte wire key into the signature package's key, and the choice of
 * curve by KeyType.
 */
#include "orvane/common/lib/codec/public_key.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace orvane::common::lib::codec {
namespace {

using Bytes = std::vector<std::uint8_t>;
namespace sig = crypto::uzdst::signature::uzdst10922009a2;

TEST(CodecPublicKey, WireFormRoundTripsThroughRaw) {
  const sig::CurvePtr curve = *sig::NewCurveFromParams(sig::TestParamSet());
  Bytes wire(64);
  // All 64 values differ, so a swapped half or a reversed coordinate shows up in the comparisons.
  for (std::size_t i = 0; i < wire.size(); ++i) wire[i] = static_cast<std::uint8_t>(i + 1);  // X = 01..20, Y = 21..40
  const auto key = ToPublicKey(wire, curve);
  ASSERT_TRUE(key.has_value());
  const auto x = key->GetX().Bytes(), y = key->GetY().Bytes();
  EXPECT_TRUE(std::equal(x.begin(), x.end(), wire.begin()));
  EXPECT_TRUE(std::equal(y.begin(), y.end(), wire.begin() + 32));
  // Raw is X then Y, each little-endian.
  Bytes want(wire.rend() - 32, wire.rend());
  // Read backwards from its end, the wire gives Y reversed, 40 down to 21 in hex.
  want.insert(want.end(), wire.rbegin(), wire.rbegin() + 32);
  EXPECT_EQ(key->Raw(), want);

  for (std::size_t n : {0, 63, 65}) {
    const auto bad = ToPublicKey(Bytes(n, 1), curve);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().Text(), "Invalid public key length");
  }
}

// KeyType 9 names the test curve, every other value CryptoPro-C; each is built once.
TEST(CodecPublicKey, CurveForKeyType) {
  const auto test = sig::NewCurveFromParams(sig::TestParamSet());
  ASSERT_TRUE(test.has_value());
  EXPECT_EQ(CurveFor(9).get(), CurveFor(9).get());
  EXPECT_NE(CurveFor(9).get(), CurveFor(0).get());
  // 8 and 10 stand on either side of 9. Comparing pointers shows that one shared object comes
  // back, not an equal copy.
  for (int other : {0, 8, 10, -1}) EXPECT_EQ(CurveFor(other).get(), CurveFor(0).get()) << other;
  // The local curve is a separate object, so the match is made on P and not on the pointer.
  EXPECT_TRUE(CurveFor(9)->P() == (*test)->P());
}

}  // namespace
}  // namespace orvane::common::lib::codec
