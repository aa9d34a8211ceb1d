// Test helper: OpenSSL's prime-curve arithmetic over the GOST R 34.10-2001 test parameter set,
// an implementation independent of the national-standard package, for checking keys and points.
#pragma once

#include <openssl/bn.h>
#include <openssl/ec.h>

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "orvane/common/lib/crypto/uzdst/signature/uzdst10922009a2/uzdst10922009a2.h"

namespace orvane::common::lib::testkeys {

// Holds one curve group and one scratch context for the object's whole life. The methods, OnCurve
// included, pass the same BN_CTX to OpenSSL, which is not made for concurrent use, so an object
// belongs to one thread at a time.
class OpenSSLCurve {
 public:
  using Bytes = std::vector<std::uint8_t>;
  OpenSSLCurve() {
    const auto& c = ::orvane::common::lib::crypto::uzdst::signature::uzdst10922009a2::TestParamSet();
    BN_CTX* ctx = ctx_.get();
    group_.reset(EC_GROUP_new_curve_GFp(Bn(c.P).get(), Bn(c.A).get(), Bn(c.B).get(), ctx));
    // Point allocates on group_, so the group must exist first; the generator can only be set once
    // the base point has been built on it.
    auto g = Point(Bytes(c.X.begin(), c.X.end()), Bytes(c.Y.begin(), c.Y.end()));
    EC_GROUP_set_generator(group_.get(), g.get(), Bn(c.Q).get(), BN_value_one());
  }

  // k x (X, Y) as 64 bytes X then Y, big-endian; k x G when no point is given.
  Bytes Mul(std::span<const std::uint8_t> k, std::span<const std::uint8_t> point = {}) {
    std::unique_ptr<EC_POINT, decltype(&EC_POINT_free)> r(EC_POINT_new(group_.get()), EC_POINT_free);
    auto scalar = Bn(k);
    if (point.empty()) {
      // EC_POINT_mul computes n x G + m x Q. Here the scalar goes in as n with no Q; the other
      // branch leaves n null and passes the point and scalar as Q and m.
      EC_POINT_mul(group_.get(), r.get(), scalar.get(), nullptr, nullptr, ctx_.get());
    } else {
      // The first 32 bytes are X and the rest Y, so a caller must pass at least 32 bytes, and 64
      // for a whole point.
      auto p = Point(Bytes(point.begin(), point.begin() + 32), Bytes(point.begin() + 32, point.end()));
      EC_POINT_mul(group_.get(), r.get(), nullptr, p.get(), scalar.get(), ctx_.get());
    }
    std::unique_ptr<BIGNUM, decltype(&BN_free)> x(BN_new(), BN_free), y(BN_new(), BN_free);
    EC_POINT_get_affine_coordinates(group_.get(), r.get(), x.get(), y.get(), ctx_.get());
    Bytes out(64);
    // Padding on the left keeps both halves at fixed offsets: a coordinate of 1 becomes 31 zero
    // bytes and then 01.
    BN_bn2binpad(x.get(), out.data(), 32);
    BN_bn2binpad(y.get(), out.data() + 32, 32);
    return out;
  }

  bool OnCurve(std::span<const std::uint8_t> point) {
    auto p = Point(Bytes(point.begin(), point.begin() + 32), Bytes(point.begin() + 32, point.end()));
    // OpenSSL answers 1, 0 or -1 for an error; comparing with 1 keeps an error from reading as
    // true.
    return EC_POINT_is_on_curve(group_.get(), p.get(), ctx_.get()) == 1;
  }

 private:
  using BnPtr = std::unique_ptr<BIGNUM, decltype(&BN_free)>;
  using PointPtr = std::unique_ptr<EC_POINT, decltype(&EC_POINT_free)>;
  static BnPtr Bn(std::span<const std::uint8_t> be) {
    return BnPtr(BN_bin2bn(be.data(), static_cast<int>(be.size()), nullptr), BN_free);
  }
  PointPtr Point(const Bytes& x, const Bytes& y) {
    PointPtr p(EC_POINT_new(group_.get()), EC_POINT_free);
    EC_POINT_set_affine_coordinates(group_.get(), p.get(), Bn(x).get(), Bn(y).get(), ctx_.get());
    return p;
  }

  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx_{BN_CTX_new(), BN_CTX_free};
  // Starts null because building the group takes the curve parameters and ctx_, which the
  // constructor body has at hand.
  std::unique_ptr<EC_GROUP, decltype(&EC_GROUP_free)> group_{nullptr, EC_GROUP_free};
};

}  // namespace orvane::common::lib::testkeys
