/*
 * Checks the fixed drive and operator key pairs with two separate implementations. OpenSSL's curve
 * arithmetic derives both public keys and the shared points, then the national-standard package
 * derives the drive's public key from the same private key.
 */
#include "orvane/common/lib/testkeys/testkeys.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "orvane/common/lib/crypto/uzdst/signature/uzdst10922009a2/uzdst10922009a2.h"
#include "orvane/common/lib/testkeys/openssl_curve_test.h"

namespace orvane::common::lib::testkeys {
namespace {

namespace gost = ::orvane::common::lib::crypto::uzdst::signature::uzdst10922009a2;
using Bytes = std::vector<std::uint8_t>;

TEST(TestkeysPairs, PublicKeysBelongToPrivateKeysAndSharedPointsAgree) {
  OpenSSLCurve c;
  EXPECT_EQ(c.Mul(DrivePrivateKey), Bytes(DrivePublicKey.begin(), DrivePublicKey.end()));
  EXPECT_EQ(c.Mul(OperatorPrivateKey), Bytes(OperatorPublicKey.begin(), OperatorPublicKey.end()));
  EXPECT_TRUE(c.OnCurve(DrivePublicKey));
  EXPECT_TRUE(c.OnCurve(OperatorPublicKey));
  // Each side multiplies the other's public point by its own scalar; a x (b x G) equals b x (a x
  // G), so the results must match.
  const Bytes driveSide = c.Mul(DrivePrivateKey, OperatorPublicKey);
  const Bytes operatorSide = c.Mul(OperatorPrivateKey, DrivePublicKey);
  EXPECT_EQ(driveSide, operatorSide);
  // With equal keys the shared points would agree trivially and the comparison above would prove
  // nothing.
  EXPECT_NE(DrivePrivateKey, OperatorPrivateKey);
}

TEST(TestkeysPairs, NationalStandardKeysAgree) {
  auto curve = gost::NewCurveFromParams(gost::TestParamSet());
  ASSERT_TRUE(curve.has_value());
  // Private keys cross into the key objects least significant byte first.
  Bytes le(DrivePrivateKey.rbegin(), DrivePrivateKey.rend());
  auto priv = gost::NewPrivateKey(*curve, 32, le);
  ASSERT_TRUE(priv.has_value());
  auto pub = priv->PublicKey();
  ASSERT_TRUE(pub.has_value());
  const auto x = pub->GetX().Bytes(), y = pub->GetY().Bytes();
  // The coordinates are joined X then Y without reversal, the layout DrivePublicKey has; only the
  // private key was reversed.
  Bytes be(x.begin(), x.end());
  be.insert(be.end(), y.begin(), y.end());
  EXPECT_EQ(be, Bytes(DrivePublicKey.begin(), DrivePublicKey.end()));
}

}  // namespace
}  // namespace orvane::common::lib::testkeys
