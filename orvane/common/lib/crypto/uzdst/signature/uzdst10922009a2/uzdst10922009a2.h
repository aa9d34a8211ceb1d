// GOST R 34.10-2001 over prime-field curves y^2 = x^3 + ax + b: curves, point multiplication,
// keys, signing and verification, with the byte forms of RFC 4491:
//
//   private key d          ds bytes, little-endian
//   public key, raw form   2*ds bytes: X little-endian, then Y little-endian
//   digest                 ds bytes, read as the big-endian number e
//   signature              2*ds bytes: s big-endian, then r big-endian, each zero-padded to ds
//
// ds is the size of a coordinate, key and digest: 32, the only size of this system (numbers are
// fixed 256-bit; other sizes are refused).
//
// Errors carry the texts "Invalid curve parameters", "Bad degree value", "zero private key",
// "Invalid input digest length", "Invalid public key length", "Invalid signature length". A
// signature that does not verify is a false verdict, never an error.
//
// Thread safety: curves and keys are immutable after construction and may be shared between
// threads; a key holds its curve by shared reference.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "orvane/common/lib/crypto/uzdst/signature/uzdst10922009a2/u256.h"
#include "orvane/common/lib/errors/errors.h"

namespace orvane::common::lib::crypto::uzdst::signature::uzdst10922009a2 {

namespace errors = ::orvane::common::lib::errors;

// The six parameters of a curve as big-endian byte strings: field prime P, order Q of the base
// point, coefficients A and B, base point (X, Y).
struct CurveParams {
  std::vector<std::uint8_t> P, Q, A, B, X, Y;
};

// id-GostR3410-2001-TestParamSet (RFC 4357; the example curve of RFC 5832).
const CurveParams& TestParamSet();
// id-GostR3410-2001-CryptoPro-C-ParamSet (RFC 4357).
const CurveParams& CryptoProCParamSet();

// An affine point.
struct Point {
  U256 X, Y;
  friend bool operator==(const Point&, const Point&) = default;
};

class Curve;
using CurvePtr = std::shared_ptr<const Curve>;

// Makes a curve. The base point must satisfy y^2 = x^3 + ax + b modulo p, p and q must be odd
// numbers of at most 256 bits (the arithmetic is fixed-width Montgomery); otherwise
// "Invalid curve parameters".
errors::Result<CurvePtr> NewCurve(std::span<const std::uint8_t> p, std::span<const std::uint8_t> q,
                                  std::span<const std::uint8_t> a, std::span<const std::uint8_t> b,
                                  std::span<const std::uint8_t> x, std::span<const std::uint8_t> y);
errors::Result<CurvePtr> NewCurveFromParams(const CurveParams& params);

class Curve {
 public:
  // The parameters as numbers (a, b and the base point reduced modulo p).
  const U256& P() const { return fp_.M(); }
  const U256& Q() const { return fq_.M(); }
  const U256& A() const { return a_; }
  const U256& B() const { return b_; }
  const U256& Bx() const { return bx_; }
  const U256& By() const { return by_; }

  // degree * (x, y). A degree below 2 fails with "Bad degree value"; a product that is the
  // point at infinity (which has no affine form) with "Point at infinity". The coordinates are
  // taken modulo p and the point is not tested against the curve; the result is that of the
  // affine double-and-add of the standard wherever that one is defined.
  errors::Result<Point> Exp(const U256& degree, const U256& x, const U256& y) const;

  struct Impl;  // point arithmetic (internal)

 private:
  friend class PrivateKey;
  friend class PublicKey;
  friend errors::Result<CurvePtr> NewCurve(std::span<const std::uint8_t>, std::span<const std::uint8_t>,
                                           std::span<const std::uint8_t>, std::span<const std::uint8_t>,
                                           std::span<const std::uint8_t>, std::span<const std::uint8_t>);
  Curve(const Modulus& fp, const Modulus& fq) : fp_(fp), fq_(fq) {}

  Modulus fp_, fq_;
  U256 a_, b_, bx_, by_;
  U256 am_;              // a in Montgomery form
  bool a_minus3_ = false;  // a = p - 3: the cheaper doubling applies
  // Odd multiples G, 3G, ..., 15G of the base point, Jacobian, Montgomery form.
  std::array<std::array<U256, 3>, 8> g_table_;
};

// Fills the whole buffer with random bytes or fails; SignDigest returns the failure unchanged.
using RandomReader = std::function<errors::Result<void>(std::span<std::uint8_t>)>;

class PublicKey;

class PrivateKey {
 public:
  const CurvePtr& GetCurve() const { return c_; }
  const U256& GetKey() const { return key_; }
  std::size_t Size() const { return ds_; }

  // key * G.
  errors::Result<uzdst10922009a2::PublicKey> PublicKey() const;
  // Signs a digest of ds bytes; reads ds random bytes per attempt (k); returns s then r.
  errors::Result<std::vector<std::uint8_t>> SignDigest(std::span<const std::uint8_t> digest,
                                                       const RandomReader& rand) const;

 private:
  friend errors::Result<PrivateKey> NewPrivateKey(CurvePtr curve, std::size_t ds, std::span<const std::uint8_t> raw);
  PrivateKey(CurvePtr c, std::size_t ds, const U256& key) : c_(std::move(c)), ds_(ds), key_(key) {}
  CurvePtr c_;
  std::size_t ds_;
  U256 key_;
};

class PublicKey {
 public:
  const CurvePtr& GetCurve() const { return c_; }
  const U256& GetX() const { return x_; }
  const U256& GetY() const { return y_; }
  std::size_t Size() const { return ds_; }

  // The raw form: X then Y, each ds bytes little-endian.
  std::vector<std::uint8_t> Raw() const;
  // Verifies s||r over a digest of ds bytes. r or s outside 1..q-1 is a false verdict.
  errors::Result<bool> VerifyDigest(std::span<const std::uint8_t> digest, std::span<const std::uint8_t> signature) const;

 private:
  friend class PrivateKey;
  friend errors::Result<PublicKey> NewPublicKey(CurvePtr curve, std::size_t ds, std::span<const std::uint8_t> raw);
  PublicKey(CurvePtr c, std::size_t ds, const U256& x, const U256& y) : c_(std::move(c)), ds_(ds), x_(x), y_(y) {}
  CurvePtr c_;
  std::size_t ds_;
  U256 x_, y_;
};

// The private key d from its little-endian bytes (any length, the number below 2^256);
// d = 0 fails with "zero private key".
errors::Result<PrivateKey> NewPrivateKey(CurvePtr curve, std::size_t ds, std::span<const std::uint8_t> raw);
// The public key from its raw form of exactly 2*ds bytes ("Invalid public key length"); the
// point is not tested against the curve.
errors::Result<PublicKey> NewPublicKey(CurvePtr curve, std::size_t ds, std::span<const std::uint8_t> raw);

}  // namespace orvane::common::lib::crypto::uzdst::signature::uzdst10922009a2
