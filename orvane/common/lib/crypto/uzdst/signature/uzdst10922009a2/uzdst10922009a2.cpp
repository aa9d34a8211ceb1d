/*
 * Signs and verifies 32-byte digests with elliptic-curve keys and derives public keys from private
 * ones. NewCurve checks the parameters and precomputes odd multiples of the base point, and keys
 * then hold that curve through CurvePtr. SignDigest multiplies the base point by a random scalar;
 * VerifyDigest recovers the same point from signature, digest and public key in one joint
 * multiplication. Curve::Impl works on Jacobian points in Montgomery form, and ToAffine turns
 * results into plain coordinates. Raw keys are little-endian, while digests, signatures and curve
 * parameters are big-endian.
 */
#include "orvane/common/lib/crypto/uzdst/signature/uzdst10922009a2/uzdst10922009a2.h"

#include <algorithm>
#include <string_view>

namespace orvane::common::lib::crypto::uzdst::signature::uzdst10922009a2 {
namespace {

constexpr std::size_t kSize = 32;         // the one coordinate, key and digest size (ds)
constexpr int kWindow = 5;                // width of the signed digit recoding
constexpr int kTableSize = 1 << (kWindow - 2);  // odd multiples 1, 3, ..., 15
constexpr int kSignAttempts = 64;         // a usable k fails with probability ~2^-255 per try

// Accepts lowercase digits only: the arithmetic on letters starts from 'a', and nothing is
// validated. An odd last character is dropped.
std::vector<std::uint8_t> FromHex(std::string_view h) {
  std::vector<std::uint8_t> out(h.size() / 2);
  auto nib = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(nib(h[2 * i]) << 4 | nib(h[2 * i + 1]));
  return out;
}

CurveParams ParamsFromHex(std::string_view p, std::string_view q, std::string_view a, std::string_view b,
                          std::string_view x, std::string_view y) {
  return CurveParams{FromHex(p), FromHex(q), FromHex(a), FromHex(b), FromHex(x), FromHex(y)};
}

// Signed digits of k with window kWindow, least significant first: every non-zero digit is odd
// and below 2^(kWindow-1) in magnitude, followed by at least kWindow-1 zero digits.
int Recode(const U256& k, std::array<std::int8_t, 260>& digits) {
  // The fifth word takes the carry when a negative digit pushes a value near 2^256 over the top.
  // The digit count then reaches at most 257, within the array's 260.
  std::uint64_t v[5] = {k.w[0], k.w[1], k.w[2], k.w[3], 0};
  int len = 0;
  auto nonzero = [&v] { return (v[0] | v[1] | v[2] | v[3] | v[4]) != 0; };
  while (nonzero()) {
    int d = 0;
    if (v[0] & 1) {
      d = static_cast<int>(v[0] & ((1u << kWindow) - 1));
      // Taking the digit from -15 to 15 clears the low five bits of v. For k = 23, d becomes 23 -
      // 32 = -9 and v becomes 32, so the digits are -9, 0, 0, 0, 0, 1.
      if (d >= (1 << (kWindow - 1))) d -= 1 << kWindow;
      if (d > 0) {  // v -= d: the low bits equal d, so no borrow
        v[0] -= static_cast<std::uint64_t>(d);
      } else {  // v += -d, with carry
        std::uint64_t add = static_cast<std::uint64_t>(-d);
        for (int i = 0; i < 5 && add != 0; ++i) {
          v[i] += add;
          add = v[i] < add ? 1 : 0;
        }
      }
    }
    digits[len++] = static_cast<std::int8_t>(d);
    for (int i = 0; i < 4; ++i) v[i] = v[i] >> 1 | v[i + 1] << 63;
    v[4] >>= 1;
  }
  return len;
}

errors::Error ErrBadDegree() { return errors::Error("Bad degree value"); }

}  // namespace

// Jacobian points (x = X/Z^2, y = Y/Z^3) in Montgomery form; Z = 0 is the point at infinity.
struct Curve::Impl {
  struct J {
    U256 X, Y, Z;
    bool Inf() const { return Z.IsZero(); }
  };
  using Table = std::array<J, kTableSize>;

  static J Double(const Curve& c, const J& p) {
    if (p.Inf()) return p;
    const Modulus& f = c.fp_;
    J r;
    // With a = -3 the slope term 3X^2 + aZ^4 factors into 3(X - Z^2)(X + Z^2), which replaces
    // several multiplications by one.
    if (c.a_minus3_) {
      const U256 delta = f.Sqr(p.Z), gamma = f.Sqr(p.Y), beta = f.Mul(p.X, gamma);
      U256 alpha = f.Mul(f.Sub(p.X, delta), f.Add(p.X, delta));
      alpha = f.Add(f.Add(alpha, alpha), alpha);
      const U256 beta4 = f.Add(f.Add(beta, beta), f.Add(beta, beta)), beta8 = f.Add(beta4, beta4);
      r.X = f.Sub(f.Sqr(alpha), beta8);
      // (Y + Z)^2 - Y^2 - Z^2 is 2YZ, obtained with a squaring instead of a product. A point with
      // Y = 0 gets Z = 0, so its double is infinity as it must be.
      r.Z = f.Sub(f.Sub(f.Sqr(f.Add(p.Y, p.Z)), gamma), delta);
      U256 g2 = f.Sqr(gamma);
      g2 = f.Add(g2, g2);
      g2 = f.Add(g2, g2);
      g2 = f.Add(g2, g2);
      r.Y = f.Sub(f.Mul(alpha, f.Sub(beta4, r.X)), g2);
      return r;
    }
    const U256 xx = f.Sqr(p.X), yy = f.Sqr(p.Y), yyyy = f.Sqr(yy), zz = f.Sqr(p.Z);
    // The same squaring trick yields 2XY^2, and the next line doubles it to 4XY^2.
    U256 s = f.Sub(f.Sub(f.Sqr(f.Add(p.X, yy)), xx), yyyy);
    s = f.Add(s, s);
    // General slope term 3X^2 + aZ^4, for curves whose a is not -3.
    const U256 m = f.Add(f.Add(f.Add(xx, xx), xx), f.Mul(c.am_, f.Sqr(zz)));
    r.X = f.Sub(f.Sqr(m), f.Add(s, s));
    U256 y8 = f.Add(yyyy, yyyy);
    y8 = f.Add(y8, y8);
    y8 = f.Add(y8, y8);
    r.Y = f.Sub(f.Mul(m, f.Sub(s, r.X)), y8);
    r.Z = f.Sub(f.Sub(f.Sqr(f.Add(p.Y, p.Z)), yy), zz);
    return r;
  }

  static J Add(const Curve& c, const J& p, const J& q) {
    if (p.Inf()) return q;
    if (q.Inf()) return p;
    const Modulus& f = c.fp_;
    const U256 z1z1 = f.Sqr(p.Z), z2z2 = f.Sqr(q.Z);
    // Cross-multiplying by the other point's powers of Z brings both points to a common
    // denominator, so x and y can be compared without an inversion.
    const U256 u1 = f.Mul(p.X, z2z2), u2 = f.Mul(q.X, z1z1);
    const U256 s1 = f.Mul(f.Mul(p.Y, q.Z), z2z2), s2 = f.Mul(f.Mul(q.Y, p.Z), z1z1);
    const U256 h = f.Sub(u2, u1), rr = f.Sub(s2, s1);
    // Equal x needs its own path: the formula below multiplies Z by h, so adding a point to itself
    // would wrongly give infinity.
    if (h.IsZero()) {
      if (rr.IsZero()) return Double(c, p);  // equal points
      return J{};                           // opposite points: infinity
    }
    const U256 h2 = f.Add(h, h), i = f.Sqr(h2), j = f.Mul(h, i), r = f.Add(rr, rr), v = f.Mul(u1, i);
    J out;
    out.X = f.Sub(f.Sub(f.Sqr(r), j), f.Add(v, v));
    const U256 s1j = f.Mul(s1, j);
    out.Y = f.Sub(f.Mul(r, f.Sub(v, out.X)), f.Add(s1j, s1j));
    out.Z = f.Mul(f.Sub(f.Sub(f.Sqr(f.Add(p.Z, q.Z)), z1z1), z2z2), h);
    return out;
  }

  // Z is untouched, so the negative of infinity is still infinity.
  static J Neg(const Curve& c, const J& p) { return J{p.X, c.fp_.Neg(p.Y), p.Z}; }

  static Table MakeTable(const Curve& c, const J& p) {
    Table t;
    t[0] = p;
    const J d = Double(c, p);
    // Entry i holds (2i + 1)P, because each step adds 2P to the previous entry: P, 3P, up to 15P.
    for (int i = 1; i < kTableSize; ++i) t[i] = Add(c, t[i - 1], d);
    return t;
  }

  static J FromAffine(const Curve& c, const U256& x, const U256& y) {
    return J{c.fp_.ToMont(x), c.fp_.ToMont(y), c.fp_.One()};
  }

  // k1*P1 + k2*P2 (t2 may be null for k1*P1 alone) by interleaved signed-window recoding.
  static J Mul(const Curve& c, const U256& k1, const Table& t1, const U256* k2, const Table* t2) {
    std::array<std::int8_t, 260> d1{}, d2{};
    const int n1 = Recode(k1, d1);
    const int n2 = k2 ? Recode(*k2, d2) : 0;
    // Starts as infinity, since all coordinates are zero. Double returns it unchanged, and the
    // first Add returns the table point.
    J r;
    auto step = [&](int d, const Table& t) {
      // Digits are odd, so digit 7 uses entry 3, and digit -9 uses entry 4 negated.
      if (d > 0) r = Add(c, r, t[(d - 1) / 2]);
      else if (d < 0) r = Add(c, r, Neg(c, t[(-d - 1) / 2]));
    };
    // Both scalars share one chain of doublings, from the top digit down. The arrays start zeroed,
    // so the shorter recoding contributes nothing at the higher positions.
    for (int i = std::max(n1, n2) - 1; i >= 0; --i) {
      r = Double(c, r);
      step(d1[i], t1);
      if (t2) step(d2[i], *t2);
    }
    return r;
  }

  // p must not be infinity: Inv returns 0 for Z = 0 and the result would be the point (0, 0).
  // Callers test Inf first. The single inversion here is the price of avoiding them in Double and
  // Add.
  static Point ToAffine(const Curve& c, const J& p) {
    const Modulus& f = c.fp_;
    const U256 zi = f.Inv(p.Z), zi2 = f.Sqr(zi);
    return Point{f.FromMont(f.Mul(p.X, zi2)), f.FromMont(f.Mul(f.Mul(p.Y, zi2), zi))};
  }

  // Rebuilds points from the bare coordinate triples that NewCurve stored; they are already in
  // Montgomery form.
  static Table GTable(const Curve& c) {
    Table t;
    for (int i = 0; i < kTableSize; ++i) t[i] = J{c.g_table_[i][0], c.g_table_[i][1], c.g_table_[i][2]};
    return t;
  }

  // degree * G with the precomputed table, as Exp of the base point.
  static errors::Result<Point> BaseExp(const Curve& c, const U256& degree) {
    // Degrees 0 and 1 are refused before any point arithmetic, with the same error as in Exp.
    if (degree < U256::FromUint64(2)) return ErrBadDegree();
    const J r = Mul(c, degree, GTable(c), nullptr, nullptr);
    if (r.Inf()) return errors::Error("Point at infinity");
    return ToAffine(c, r);
  }
};

const CurveParams& TestParamSet() {
  // The static local is built once, on first use, and the returned reference stays valid
  // afterwards. Here a is 7, so doubling takes the general path.
  static const CurveParams p = ParamsFromHex(
      "8000000000000000000000000000000000000000000000000000000000000431",
      "8000000000000000000000000000000150fe8a1892976154c59cfc193accf5b3",
      "0000000000000000000000000000000000000000000000000000000000000007",
      "5fbff498aa938ce739b8e022fbafef40563f6e6a3472fc2a514c0ce9dae23b7e",
      "0000000000000000000000000000000000000000000000000000000000000002",
      "08e2a8a0e65147d4bd6316030e16d19c85c97f0a9ca267122b96abbcea7e8fc8");
  return p;
}

const CurveParams& CryptoProCParamSet() {
  // Here a equals p - 3 (the last digits are 7598 against 759b), so NewCurve selects the shorter
  // doubling.
  static const CurveParams p = ParamsFromHex(
      "9b9f605f5a858107ab1ec85e6b41c8aacf846e86789051d37998f7b9022d759b",
      "9b9f605f5a858107ab1ec85e6b41c8aa582ca3511eddfb74f02f3a6598980bb9",
      "9b9f605f5a858107ab1ec85e6b41c8aacf846e86789051d37998f7b9022d7598",
      "000000000000000000000000000000000000000000000000000000000000805a",
      "0000000000000000000000000000000000000000000000000000000000000000",
      "41ece55743711a8c3cbf3783cd08c0ee4d4dc440d4641a8f366e550dfdb3bb67");
  return p;
}

errors::Result<CurvePtr> NewCurve(std::span<const std::uint8_t> p, std::span<const std::uint8_t> q,
                                  std::span<const std::uint8_t> a, std::span<const std::uint8_t> b,
                                  std::span<const std::uint8_t> x, std::span<const std::uint8_t> y) {
  const auto np = U256::FromBytes(p), nq = U256::FromBytes(q), na = U256::FromBytes(a), nb = U256::FromBytes(b),
             nx = U256::FromBytes(x), ny = U256::FromBytes(y);
  if (!np || !nq || !na || !nb || !nx || !ny) return errors::Error("Invalid curve parameters");
  // Modulus::New rejects even values and those below 3. The inversions used later also need p and
  // q to be prime, which the caller has to provide.
  const auto fp = Modulus::New(*np), fq = Modulus::New(*nq);
  if (!fp || !fq) return errors::Error("Invalid curve parameters");
  const Modulus& f = *fp;
  const U256 am = f.ToMont(*na), bm = f.ToMont(*nb), xm = f.ToMont(*nx), ym = f.ToMont(*ny);
  // The base point must satisfy y^2 = x^3 + ax + b. Both sides are in Montgomery form, where equal
  // residues have equal words.
  if (f.Sqr(ym) != f.Add(f.Add(f.Mul(f.Sqr(xm), xm), f.Mul(am, xm)), bm))
    return errors::Error("Invalid curve parameters");

  std::shared_ptr<Curve> c(new Curve(*fp, *fq));
  // Converting back stores reduced values, so a parameter given at or above p is kept as its
  // residue, and the comparison with p - 3 below sees the reduced a.
  c->a_ = f.FromMont(am);
  c->b_ = f.FromMont(bm);
  c->bx_ = f.FromMont(xm);
  c->by_ = f.FromMont(ym);
  c->am_ = am;
  c->a_minus3_ = c->a_ == Sub(*np, U256::FromUint64(3));
  // MakeTable calls Double, which reads a_minus3_ and am_, so both must be set before this point.
  const auto t = Curve::Impl::MakeTable(*c, Curve::Impl::J{xm, ym, f.One()});
  for (int i = 0; i < kTableSize; ++i) c->g_table_[i] = {t[i].X, t[i].Y, t[i].Z};
  return CurvePtr(std::move(c));
}

errors::Result<CurvePtr> NewCurveFromParams(const CurveParams& params) {
  return NewCurve(params.P, params.Q, params.A, params.B, params.X, params.Y);
}

errors::Result<Point> Curve::Exp(const U256& degree, const U256& x, const U256& y) const {
  if (degree < U256::FromUint64(2)) return ErrBadDegree();
  // ToMont reduces the coordinates modulo p on the way in; the result comes back as plain numbers.
  const auto t = Impl::MakeTable(*this, Impl::FromAffine(*this, x, y));
  const Impl::J r = Impl::Mul(*this, degree, t, nullptr, nullptr);
  if (r.Inf()) return errors::Error("Point at infinity");
  return Impl::ToAffine(*this, r);
}

namespace {

errors::Result<void> CheckCurveAndSize(const CurvePtr& curve, std::size_t ds) {
  if (!curve) return errors::Error("Invalid curve parameters");
  if (ds != kSize) return errors::Errorf("unsupported key size %v, it should be %v", ds, kSize);
  return {};
}

}  // namespace

errors::Result<PrivateKey> NewPrivateKey(CurvePtr curve, std::size_t ds, std::span<const std::uint8_t> raw) {
  TRY(CheckCurveAndSize(curve, ds));
  // raw is little-endian and may be shorter or longer than ds: only a value above 256 bits is
  // rejected here.
  const auto d = U256::FromBytesLE(raw);
  if (!d) return errors::Error("Invalid private key length");
  if (d->IsZero()) return errors::Error("zero private key");
  return PrivateKey(std::move(curve), ds, *d);
}

errors::Result<PublicKey> PrivateKey::PublicKey() const {
  // The public point is recomputed on every call rather than cached, so callers that need it often
  // should keep the result.
  const Point p = TRY(Curve::Impl::BaseExp(*c_, key_));
  return uzdst10922009a2::PublicKey(c_, ds_, p.X, p.Y);
}

errors::Result<std::vector<std::uint8_t>> PrivateKey::SignDigest(std::span<const std::uint8_t> digest,
                                                                 const RandomReader& rand) const {
  if (digest.size() != ds_) return errors::Error("Invalid input digest length");
  const Modulus& fq = c_->fq_;
  U256 e = fq.Reduce(*U256::FromBytes(digest));
  // A digest that is zero modulo q counts as 1. VerifyDigest makes the same substitution, and the
  // two must stay alike or such signatures would not verify.
  if (e.IsZero()) e = U256::FromUint64(1);
  const U256 em = fq.ToMont(e), dm = fq.ToMont(key_);
  std::vector<std::uint8_t> buf(ds_);
  // A zero k, r or s starts another attempt, while an error from the random source or from BaseExp
  // ends the call at once.
  for (int attempt = 0; attempt < kSignAttempts; ++attempt) {
    if (!rand) return errors::Error("no random source");
    TRY(rand(buf));
    const U256 k = fq.Reduce(*U256::FromBytes(buf));
    if (k.IsZero()) continue;
    const Point kg = TRY(Curve::Impl::BaseExp(*c_, k));
    const U256 r = fq.Reduce(kg.X);
    if (r.IsZero()) continue;
    // Computes s = r*d + k*e modulo q. With q = 11, d = 3, e = 2, k = 4 and r = 5 that is 15 + 8 =
    // 23, so s = 1.
    const U256 s = fq.FromMont(fq.Add(fq.Mul(fq.ToMont(r), dm), fq.Mul(fq.ToMont(k), em)));
    if (s.IsZero()) continue;
    std::vector<std::uint8_t> sig;
    sig.reserve(2 * ds_);
    const auto sb = s.Bytes(), rb = r.Bytes();
    // The signature is s followed by r, 32 big-endian bytes each; VerifyDigest splits it in that
    // order.
    sig.insert(sig.end(), sb.begin(), sb.end());
    sig.insert(sig.end(), rb.begin(), rb.end());
    return sig;
  }
  return errors::Errorf("no usable random value in %v attempts", kSignAttempts);
}

errors::Result<PublicKey> NewPublicKey(CurvePtr curve, std::size_t ds, std::span<const std::uint8_t> raw) {
  TRY(CheckCurveAndSize(curve, ds));
  if (raw.size() != 2 * ds) return errors::Error("Invalid public key length");
  // The first half is x and the second y, both little-endian. Each half is exactly 32 bytes after
  // the checks above, so the conversions cannot come back empty.
  return PublicKey(std::move(curve), ds, *U256::FromBytesLE(raw.first(ds)), *U256::FromBytesLE(raw.subspan(ds)));
}

std::vector<std::uint8_t> PublicKey::Raw() const {
  std::vector<std::uint8_t> out;
  out.reserve(2 * ds_);
  for (const U256* v : {&x_, &y_}) {
    const auto b = v->Bytes();
    // Bytes is big-endian, so copying in reverse gives the little-endian form that NewPublicKey
    // reads.
    out.insert(out.end(), b.rbegin(), b.rend());
  }
  return out;
}

errors::Result<bool> PublicKey::VerifyDigest(std::span<const std::uint8_t> digest,
                                             std::span<const std::uint8_t> signature) const {
  if (digest.size() != ds_) return errors::Error("Invalid input digest length");
  if (signature.size() != 2 * ds_) return errors::Error("Invalid signature length");
  const Modulus& fq = c_->fq_;
  const U256 s = *U256::FromBytes(signature.first(ds_)), r = *U256::FromBytes(signature.subspan(ds_));
  // Out-of-range values make the signature invalid, reported as false; errors are kept for wrong
  // lengths and refused degrees.
  if (s.IsZero() || s >= fq.M() || r.IsZero() || r >= fq.M()) return false;
  U256 e = fq.Reduce(*U256::FromBytes(digest));
  if (e.IsZero()) e = U256::FromUint64(1);
  const U256 v = fq.Inv(fq.ToMont(e));
  const U256 z1 = fq.FromMont(fq.Mul(fq.ToMont(s), v));
  // Subtracting from q negates the product, so z1*G + z2*K equals k*G again. Continuing the
  // numbers used in signing: v = 6, z1 = 6, z2 = 11 - 8 = 3, and 6 + 3 * 3 = 15, which is 4 modulo
  // 11, the original k.
  const U256 z2 = Sub(fq.M(), fq.FromMont(fq.Mul(fq.ToMont(r), v)));
  // z1*G and z2*K are each an Exp of the standard's verification, with its degree check.
  if (z1 < U256::FromUint64(2) || z2 < U256::FromUint64(2)) return ErrBadDegree();
  const Curve& c = *c_;
  const auto tk = Curve::Impl::MakeTable(c, Curve::Impl::FromAffine(c, x_, y_));
  const Curve::Impl::J sum = Curve::Impl::Mul(c, z1, Curve::Impl::GTable(c), &z2, &tk);
  // Infinity has no x to compare, and ToAffine must not receive it.
  if (sum.Inf()) return false;
  return fq.Reduce(Curve::Impl::ToAffine(c, sum).X) == r;
}

}  // namespace orvane::common::lib::crypto::uzdst::signature::uzdst10922009a2
