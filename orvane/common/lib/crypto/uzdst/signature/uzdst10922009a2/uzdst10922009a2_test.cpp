/*
 * Tests curve construction, point multiplication, signing and verification against data-file
 * vectors, an affine reference built on OpenSSL numbers, and libgcrypt. Most tests loop over a
 * small table that ties one curve's vector group, libgcrypt name and parameter set together, then
 * build the curve and pass its shared pointer to the keys. Randomness comes from injected readers
 * that are either scripted or seeded, so runs repeat exactly and a test can dictate the k used by
 * a signature. Small helpers bridge byte orders: numbers, digests and signatures are big-endian,
 * while raw keys are little-endian and need reversing.
 */
#include "orvane/common/lib/crypto/uzdst/signature/uzdst10922009a2/uzdst10922009a2.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <algorithm>
#include <optional>
#include <random>

#include "orvane/common/lib/crypto/uzdst/testing/gcrypt_oracle.h"
#include "orvane/common/lib/crypto/uzdst/testing/vectors.h"

namespace orvane::common::lib::crypto::uzdst::signature::uzdst10922009a2 {
namespace {

using Bytes = std::vector<std::uint8_t>;
namespace t = ::orvane::common::lib::crypto::uzdst::testing;

Bytes Vec(const std::array<std::uint8_t, 32>& a) { return Bytes(a.begin(), a.end()); }
Bytes Reversed(Bytes b) {
  std::reverse(b.begin(), b.end());
  return b;
}
// The hex is read as a big-endian number. The result is dereferenced unchecked, so the text must
// be valid and fit in 256 bits.
U256 Num(const std::string& hex) { return *U256::FromBytes(t::Unhex(hex)); }

struct Named {
  const char* file_group;  // curve group of the vector file
  const char* gcrypt;      // libgcrypt curve name
  // A function pointer rather than a copy, so the parameter set is fetched when a test runs, not
  // while this table is initialized.
  const CurveParams& (*params)();
};
const Named kCurves[] = {
    {"curve id-GostR3410-2001-TestParamSet", t::GcryptCurveTest, &TestParamSet},
    {"curve id-GostR3410-2001-CryptoPro-C-ParamSet", t::GcryptCurveCryptoProC, &CryptoProCParamSet},
};

// For parameter sets expected to be valid: the result is dereferenced straight after a non-fatal
// check. Tests of refused parameters call NewCurveFromParams directly.
CurvePtr MakeCurve(const CurveParams& p) {
  auto c = NewCurveFromParams(p);
  EXPECT_TRUE(c.has_value());
  return *c;
}

// A random source that hands out fixed bytes, then fails.
RandomReader FixedReader(std::vector<Bytes> chunks) {
  // std::function copies its target, so the queue sits behind a shared pointer: every copy of the
  // reader consumes the same sequence instead of restarting it.
  auto left = std::make_shared<std::vector<Bytes>>(std::move(chunks));
  return [left](std::span<std::uint8_t> out) -> errors::Result<void> {
    if (left->empty()) return errors::Error("random source exhausted");
    const Bytes b = left->front();
    left->erase(left->begin());
    // Demands an exact size, which also checks that the signer asks for one full k per attempt.
    // The chunk is already used up when this fails.
    if (b.size() != out.size()) return errors::Error("unexpected read size");
    std::copy(b.begin(), b.end(), out.begin());
    return {};
  };
}

// Deterministic bytes for a given seed, the low eight bits of each generator output. Copies of the
// reader advance one shared generator, so successive reads differ.
RandomReader SeededReader(std::uint64_t seed) {
  auto rng = std::make_shared<std::mt19937_64>(seed);
  return [rng](std::span<std::uint8_t> out) -> errors::Result<void> {
    for (auto& c : out) c = static_cast<std::uint8_t>((*rng)());
    return {};
  };
}

Bytes RandomBytes(std::mt19937_64& rng, std::size_t n) {
  Bytes b(n);
  for (auto& c : b) c = static_cast<std::uint8_t>(rng());
  return b;
}

// The affine double-and-add of the standard, written out with OpenSSL's big numbers: the
// reference for Exp. Absent where that algorithm divides by zero.
class AffineReference {
 public:
  explicit AffineReference(const Curve& c) : ctx_(BN_CTX_new()), p_(Bn(c.P())), a_(Bn(c.A())) {}
  ~AffineReference() {
    BN_free(p_);
    BN_free(a_);
    BN_CTX_free(ctx_);
  }

  // Computes degree * (x, y) by starting from r = P and adding (degree - 1) * P, which avoids
  // needing a form for infinity as the starting value. For degree 5, c is 4 (binary 100): tp goes
  // P, 2P, 4P, and the one set bit gives r = P + 4P = 5P. The degree must be at least 1; degree 1
  // skips the loop and returns P reduced.
  std::optional<Point> Exp(const U256& degree, const U256& x, const U256& y) {
    BIGNUM* c = Bn(degree);
    BN_sub_word(c, 1);
    std::optional<std::pair<BIGNUM*, BIGNUM*>> r = std::pair{Bn(x), Bn(y)}, tp = std::pair{Bn(x), Bn(y)};
    // Inputs may be p or more. Add recognizes a doubling by comparing coordinates as plain
    // numbers, so both copies of the point must be in reduced form first.
    BN_nnmod(r->first, r->first, p_, ctx_);
    BN_nnmod(r->second, r->second, p_, ctx_);
    BN_nnmod(tp->first, tp->first, p_, ctx_);
    BN_nnmod(tp->second, tp->second, p_, ctx_);
    bool ok = true;
    while (!BN_is_zero(c)) {
      if (BN_is_odd(c)) {
        // An earlier doubling divided by zero. That matters only here, where a set bit needs the
        // missing multiple.
        if (!tp) {
          ok = false;
          break;
        }
        auto sum = Add(*r, *tp);
        // Freed only after Add has returned, since Add reads r's numbers and puts the sum in newly
        // allocated ones.
        Free(r);
        r = sum;
        if (!r) {
          ok = false;
          break;
        }
      }
      BN_rshift1(c, c);
      // This doubling also runs after the highest set bit has been used. If that surplus step has
      // no result, tp becomes empty and the finished r is unaffected.
      if (tp) {
        auto d = Add(*tp, *tp);
        Free(tp);
        tp = d;
      }
    }
    BN_free(c);
    std::optional<Point> out;
    // r is read before being freed below. An early exit from the loop leaves ok false, so a
    // partial sum is never returned.
    if (ok && r) out = Point{Num(r->first), Num(r->second)};
    Free(r);
    Free(tp);
    return out;
  }

 private:
  static BIGNUM* Bn(const U256& v) {
    const auto b = v.Bytes();
    return BN_bin2bn(b.data(), 32, nullptr);
  }
  static U256 Num(const BIGNUM* b) {
    Bytes out(32);
    // Pads on the left to 32 bytes, so a small number keeps its leading zeros and its big-endian
    // place values.
    BN_bn2binpad(b, out.data(), 32);
    return *U256::FromBytes(out);
  }
  static void Free(std::optional<std::pair<BIGNUM*, BIGNUM*>>& p) {
    if (p) {
      BN_free(p->first);
      BN_free(p->second);
    }
    // Emptying the optional makes a second Free of the same variable harmless, which the cleanup
    // at the end of Exp relies on.
    p.reset();
  }
  // The affine addition of the standard; absent on a division by zero.
  std::optional<std::pair<BIGNUM*, BIGNUM*>> Add(const std::pair<BIGNUM*, BIGNUM*>& p1,
                                                 const std::pair<BIGNUM*, BIGNUM*>& p2) {
    // Slope l is (y2 - y1) / (x2 - x1), or (3x^2 + a) / 2y when doubling; then x3 = l^2 - x1 - x2
    // and y3 = l(x1 - x3) - y1. With p = 7, a = 2 and (1, 2) doubled: l = 5/4 = 3, x3 = 9 - 2 = 0,
    // y3 = 3 - 2 = 1. The coefficient b never appears, so points off the curve work too.
    BIGNUM *num = BN_new(), *den = BN_new(), *l = BN_new(), *x3 = BN_new(), *y3 = BN_new(), *tmp = BN_new();
    const bool same = BN_cmp(p1.first, p2.first) == 0 && BN_cmp(p1.second, p2.second) == 0;
    if (!same) {
      BN_mod_sub(num, p2.second, p1.second, p_, ctx_);
      BN_mod_sub(den, p2.first, p1.first, p_, ctx_);
    } else {
      BN_mod_sqr(num, p1.first, p_, ctx_);
      // This plain multiplication can leave num above p; the modular addition that follows reduces
      // it.
      BN_mul_word(num, 3);
      BN_mod_add(num, num, a_, p_, ctx_);
      BN_mod_add(den, p1.second, p1.second, p_, ctx_);
    }
    std::optional<std::pair<BIGNUM*, BIGNUM*>> out;
    // The denominator is zero for opposite points (same x, different y) and for doubling a point
    // with y = 0. Both sums are infinity, which has no affine form.
    if (!BN_is_zero(den) && BN_mod_inverse(den, den, p_, ctx_)) {
      BN_mod_mul(l, num, den, p_, ctx_);
      BN_mod_sqr(x3, l, p_, ctx_);
      BN_mod_sub(x3, x3, p1.first, p_, ctx_);
      BN_mod_sub(x3, x3, p2.first, p_, ctx_);
      BN_mod_sub(tmp, p1.first, x3, p_, ctx_);
      BN_mod_mul(y3, l, tmp, p_, ctx_);
      BN_mod_sub(y3, y3, p1.second, p_, ctx_);
      // Ownership of x3 and y3 passes to the caller, who releases them through Free; the other
      // branch must free them here.
      out = std::pair{x3, y3};
    } else {
      BN_free(x3);
      BN_free(y3);
    }
    BN_free(num);
    BN_free(den);
    BN_free(l);
    BN_free(tmp);
    return out;
  }

  BN_CTX* ctx_;
  BIGNUM *p_, *a_;
};

TEST(Uzdst10922009a2Curves, ParameterSetsMatchTheDataFileAndDoubleTheBasePoint) {
  for (const auto& n : kCurves) {
    const auto recs = t::VectorGroup(n.file_group);
    ASSERT_EQ(recs.size(), 1u) << n.file_group;
    const auto& r = recs[0];
    const CurveParams& p = n.params();
    EXPECT_EQ(t::Hex(p.P), r.Get("p"));
    EXPECT_EQ(t::Hex(p.Q), r.Get("q"));
    EXPECT_EQ(t::Hex(p.A), r.Get("a"));
    EXPECT_EQ(t::Hex(p.B), r.Get("b"));
    EXPECT_EQ(t::Hex(p.X), r.Get("x"));
    EXPECT_EQ(t::Hex(p.Y), r.Get("y"));
    const CurvePtr c = MakeCurve(p);
    // The file also lists 2G, so this checks the field arithmetic and not just the stored
    // constants.
    const auto g2 = c->Exp(U256::FromUint64(2), c->Bx(), c->By());
    ASSERT_TRUE(g2.has_value());
    EXPECT_EQ(g2->X, Num(r.Get("x2")));
    EXPECT_EQ(g2->Y, Num(r.Get("y2")));
  }
}

TEST(Uzdst10922009a2Curves, BadParametersAreRefused) {
  CurveParams p = TestParamSet();
  p.Y.back() ^= 1;  // base point off the curve
  CurveParams even = TestParamSet();
  // p is odd, so flipping its lowest bit makes it even, which Montgomery arithmetic cannot use.
  even.P.back() ^= 1;
  CurveParams wide = TestParamSet();
  // A leading byte of 1 makes p a 257-bit number, one bit too wide.
  wide.P.insert(wide.P.begin(), 1);
  CurveParams zeroq = TestParamSet();
  std::fill(zeroq.Q.begin(), zeroq.Q.end(), 0);
  for (const CurveParams* bad : {&p, &even, &wide, &zeroq}) {
    const auto c = NewCurveFromParams(*bad);
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().Text(), "Invalid curve parameters");
  }
  // Leading zero bytes are no harm.
  CurveParams padded = TestParamSet();
  // 35 bytes, but the same value: the limit applies to the number, not to the length of the
  // string.
  padded.P.insert(padded.P.begin(), 3, 0);
  EXPECT_TRUE(NewCurveFromParams(padded).has_value());
}

TEST(Uzdst10922009a2Exp, DegreeEdgesAndTheOrderOfTheBasePoint) {
  for (const auto& n : kCurves) {
    const CurvePtr c = MakeCurve(n.params());
    const U256 gx = c->Bx(), gy = c->By();
    for (std::uint64_t d : {0, 1}) {
      const auto r = c->Exp(U256::FromUint64(d), gx, gy);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Text(), "Bad degree value");
    }
    // (q-1)G = -G
    const auto minus = c->Exp(Sub(c->Q(), U256::FromUint64(1)), gx, gy);
    ASSERT_TRUE(minus.has_value());
    EXPECT_EQ(minus->X, gx);
    EXPECT_EQ(minus->Y, Sub(c->P(), gy));
    // qG is the point at infinity: an error, not a crash; (q+1)G = G.
    const auto inf = c->Exp(c->Q(), gx, gy);
    ASSERT_FALSE(inf.has_value());
    EXPECT_EQ(inf.error().Text(), "Point at infinity");
    // Zero minus one wraps to 2^256 - 1, and subtracting that adds one modulo 2^256. In 8 bits, 0
    // - 1 = 255 and 10 - 255 = 11.
    const U256 q1 = Sub(c->Q(), Sub(U256{}, U256::FromUint64(1)));  // q + 1
    EXPECT_EQ(*c->Exp(q1, gx, gy), (Point{gx, gy}));
    // Doubling a point with y = 0 (order 2) gives infinity.
    const auto two = c->Exp(U256::FromUint64(2), U256::FromUint64(5), U256{});
    // The tangent's denominator 2y is zero whatever a and b are, so it does not matter whether (5,
    // 0) lies on the curve.
    EXPECT_FALSE(two.has_value());
  }
}

TEST(Uzdst10922009a2Exp, AgreesWithTheAffineAlgorithmOnAndOffTheCurve) {
  std::mt19937_64 rng(3);
  for (const auto& n : kCurves) {
    const CurvePtr c = MakeCurve(n.params());
    AffineReference ref(*c);
    for (int i = 0; i < 40; ++i) {
      // Every third degree has only two bytes, the rest are full width and not reduced by q. Since
      // the odd cases use random points, both lengths meet points on and off the curve.
      U256 degree = *U256::FromBytes(RandomBytes(rng, i % 3 == 0 ? 2 : 32));
      if (degree < U256::FromUint64(2)) degree = U256::FromUint64(2 + i);
      U256 x = c->Bx(), y = c->By();
      if (i % 2 == 1) {  // a point off the curve, coordinates not reduced
        x = *U256::FromBytes(RandomBytes(rng, 32));
        y = *U256::FromBytes(RandomBytes(rng, 32));
      }
      const auto want = ref.Exp(degree, x, y);
      // An absent reference would leave nothing to compare. With the fixed seed this either holds
      // on every run or fails on every run.
      ASSERT_TRUE(want.has_value()) << i;
      const auto got = c->Exp(degree, x, y);
      ASSERT_TRUE(got.has_value()) << i;
      EXPECT_EQ(*got, *want) << n.gcrypt << " case " << i;
    }
  }
}

TEST(Uzdst10922009a2Sign, PublishedExamplesReproduceKeysAndSignatures) {
  for (const char* group : {"signature id-GostR3410-2001-TestParamSet rfc5832-example",
                            "signature id-GostR3410-2001-CryptoPro-C-ParamSet computed"}) {
    const auto recs = t::VectorGroup(group);
    ASSERT_EQ(recs.size(), 1u);
    const auto& v = recs[0];
    const CurvePtr c = MakeCurve(std::string(group).find("TestParamSet") != std::string::npos ? TestParamSet()
                                                                                               : CryptoProCParamSet());
    const auto priv = NewPrivateKey(c, 32, t::Unhex(v.Get("d_le")));
    ASSERT_TRUE(priv.has_value());
    // The file gives d in both byte orders; matching them proves that raw private keys are read
    // little-endian.
    EXPECT_EQ(priv->GetKey(), Num(v.Get("d")));
    const auto pub = priv->PublicKey();
    ASSERT_TRUE(pub.has_value());
    EXPECT_EQ(pub->GetX(), Num(v.Get("qx")));
    EXPECT_EQ(pub->GetY(), Num(v.Get("qy")));
    EXPECT_EQ(t::Hex(pub->Raw()), v.Get("public_key"));

    const Bytes e = t::Unhex(v.Get("e"));
    // The reader holds just the published k. Were that k rejected, the next attempt would fail
    // with an exhausted source instead of yielding some other signature.
    const auto sig = priv->SignDigest(e, FixedReader({t::Unhex(v.Get("k"))}));
    ASSERT_TRUE(sig.has_value()) << sig.error().Text();
    EXPECT_EQ(t::Hex(*sig), v.Get("signature"));
    EXPECT_EQ(t::Hex(*sig), v.Get("s") + v.Get("r"));

    const auto key = NewPublicKey(c, 32, t::Unhex(v.Get("public_key")));
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(key->VerifyDigest(e, *sig), true);
    // Indexes 31 and 63 are the last, least significant bytes of the big-endian s and r.
    for (int idx : {31, 63}) {  // s + 1, r + 1
      Bytes bad = *sig;
      bad[idx] ^= 1;
      EXPECT_EQ(key->VerifyDigest(e, bad), false);
    }
    Bytes other = e;
    other[0] ^= 0x80;
    EXPECT_EQ(key->VerifyDigest(other, *sig), false);
  }
}

TEST(Uzdst10922009a2Sign, InteroperatesWithLibgcryptBothWays) {
  std::mt19937_64 rng(5);
  for (const auto& n : kCurves) {
    const CurvePtr c = MakeCurve(n.params());
    for (int i = 0; i < 8; ++i) {
      // These bytes are not reduced, so d may be q or more. Subtracting q leaves d * G unchanged,
      // so the public key made here still matches the reduced d given to libgcrypt below.
      const Bytes d_le = RandomBytes(rng, 32);
      const auto priv = NewPrivateKey(c, 32, d_le);
      ASSERT_TRUE(priv.has_value());
      const auto pub = priv->PublicKey();
      ASSERT_TRUE(pub.has_value());
      const Bytes x = Vec(pub->GetX().Bytes()), y = Vec(pub->GetY().Bytes());
      Bytes digest = RandomBytes(rng, 32);
      if (i == 0) digest = Vec(c->Q().Bytes());  // e = q: taken as 1

      // A separate generator supplies k, so the number of signing attempts cannot shift the keys
      // and digests drawn from rng.
      const auto ours = priv->SignDigest(digest, SeededReader(i));
      ASSERT_TRUE(ours.has_value());
      EXPECT_TRUE(t::GcryptVerify(n.gcrypt, x, y, digest, *ours)) << n.gcrypt << " " << i;

      // libgcrypt takes d as a number below q.
      const Bytes d_be = Vec(c->Q() <= priv->GetKey() ? Sub(priv->GetKey(), c->Q()).Bytes() : priv->GetKey().Bytes());
      const Bytes theirs = t::GcryptSign(n.gcrypt, d_be, digest);
      EXPECT_EQ(pub->VerifyDigest(digest, theirs), true) << n.gcrypt << " " << i;
      Bytes bad = theirs;
      // Byte 5 belongs to s and has 26 bytes below it, so this flip changes s by 2^210. Both
      // implementations must reject the result.
      bad[5] ^= 4;
      EXPECT_EQ(pub->VerifyDigest(digest, bad), false);
      EXPECT_FALSE(t::GcryptVerify(n.gcrypt, x, y, digest, bad));
    }
  }
}

TEST(Uzdst10922009a2Verify, LengthsRangesAndDegeneratePointsGiveFalseOrAnError) {
  const CurvePtr c = MakeCurve(CryptoProCParamSet());
  const auto priv = NewPrivateKey(c, 32, Bytes(32, 7));
  const auto pub = *priv->PublicKey();
  const Bytes digest(32, 0x42);
  const Bytes sig = *priv->SignDigest(digest, SeededReader(1));

  // Wrong lengths are caller mistakes and give errors, unlike the range cases below, which have
  // the right length and give a false verdict.
  auto dig = pub.VerifyDigest(Bytes(31, 1), sig);
  ASSERT_FALSE(dig.has_value());
  EXPECT_EQ(dig.error().Text(), "Invalid input digest length");
  auto len = pub.VerifyDigest(digest, Bytes(sig.begin(), sig.end() - 1));
  ASSERT_FALSE(len.has_value());
  EXPECT_EQ(len.error().Text(), "Invalid signature length");

  const Bytes q = Vec(c->Q().Bytes()), zero(32, 0);
  const Bytes s(sig.begin(), sig.begin() + 32), r(sig.begin() + 32, sig.end());
  auto cat = [](const Bytes& a, const Bytes& b) {
    Bytes o = a;
    o.insert(o.end(), b.begin(), b.end());
    return o;
  };
  // In turn: r = 0, s = 0, s = q, r = q, and s = 2^256 - 1.
  for (const Bytes& bad : {cat(s, zero), cat(zero, r), cat(q, r), cat(s, q), cat(Bytes(32, 0xff), r)})
    EXPECT_EQ(pub.VerifyDigest(digest, bad), false);

  // Public key G: z1*G and z2*G are opposite when s = r (the sum is infinity) and equal when
  // s = q - r (the sum is a doubling). Neither crashes; libgcrypt gives the same verdicts.
  const Bytes gx = Vec(c->Bx().Bytes()), gy = Vec(c->By().Bytes());
  // Raw keys are little-endian per coordinate, so X and Y are reversed separately and then joined;
  // reversing the whole string would also swap them.
  Bytes graw = Reversed(gx);
  const Bytes gyle = Reversed(gy);
  graw.insert(graw.end(), gyle.begin(), gyle.end());
  const auto g = *NewPublicKey(c, 32, graw);
  // Verification combines z1 = s/e and z2 = -r/e modulo q. With s = q - r, z1 is also -r/e, so
  // both products are the same point.
  const Bytes rq = Vec(Sub(c->Q(), *U256::FromBytes(r)).Bytes());
  for (const Bytes& odd : {cat(r, r), cat(rq, r)}) {
    const auto v = g.VerifyDigest(digest, odd);
    ASSERT_TRUE(v.has_value()) << v.error().Text();
    // For the doubling case the expected verdict comes from libgcrypt rather than being fixed
    // here.
    EXPECT_EQ(*v, t::GcryptVerify(t::GcryptCurveCryptoProC, gx, gy, digest, odd));
  }
  // Infinity has no x coordinate to compare with r, so this verdict is certain and is pinned
  // without the oracle.
  EXPECT_EQ(g.VerifyDigest(digest, cat(r, r)), false);
}

TEST(Uzdst10922009a2Keys, ConstructionErrorsAndRawRoundTrip) {
  const CurvePtr c = MakeCurve(TestParamSet());
  auto zero = NewPrivateKey(c, 32, Bytes(32, 0));
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().Text(), "zero private key");
  // One byte is enough for a private key. d = 1 is accepted as a key, yet deriving its public key
  // fails because Exp refuses degrees below 2.
  auto one = NewPrivateKey(c, 32, Bytes{1});
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->PublicKey().error().Text(), "Bad degree value");

  auto shortkey = NewPublicKey(c, 32, Bytes(63, 1));
  ASSERT_FALSE(shortkey.has_value());
  EXPECT_EQ(shortkey.error().Text(), "Invalid public key length");
  // 32 bytes is the right length for ds = 16, so it is the size itself that is refused.
  EXPECT_FALSE(NewPublicKey(c, 16, Bytes(32, 1)).has_value());
  EXPECT_FALSE(NewPublicKey(nullptr, 32, Bytes(64, 1)).has_value());

  std::mt19937_64 rng(9);
  for (int i = 0; i < 5; ++i) {
    const Bytes raw = RandomBytes(rng, 64);
    // Random coordinates may exceed p and need not lie on the curve; getting identical bytes back
    // shows that they are stored unreduced.
    EXPECT_EQ(NewPublicKey(c, 32, raw)->Raw(), raw);
  }
  Bytes small(64, 0);
  small[0] = 1;  // X = 1 keeps its zero high bytes
  EXPECT_EQ(NewPublicKey(c, 32, small)->Raw(), small);
}

TEST(Uzdst10922009a2Sign, DigestLengthAndRandomSourceFailures) {
  const CurvePtr c = MakeCurve(TestParamSet());
  const auto priv = *NewPrivateKey(c, 32, Bytes(32, 9));
  auto shortd = priv.SignDigest(Bytes(31, 1), SeededReader(1));
  ASSERT_FALSE(shortd.has_value());
  EXPECT_EQ(shortd.error().Text(), "Invalid input digest length");
  // With no chunks the first read fails, and the reader's own text must come through unchanged.
  auto failed = priv.SignDigest(Bytes(32, 1), FixedReader({}));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "random source exhausted");
  // k = 0 and k = q are skipped; the next value is used.
  const Bytes k = t::Unhex("77105c9b20bcd3122823c8cf6fcc7b956de33814e95b7fe64fed924594dceab3");
  // Each attempt consumes one 32-byte chunk, so the third supplies the k that is used. The
  // signature must equal the one made from that k alone.
  const auto a = priv.SignDigest(Bytes(32, 1), FixedReader({Bytes(32, 0), Vec(c->Q().Bytes()), k}));
  const auto b = priv.SignDigest(Bytes(32, 1), FixedReader({k}));
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(*a, *b);
  // A source stuck on zero ends with an error instead of looping for ever.
  const auto stuck = priv.SignDigest(Bytes(32, 1), [](std::span<std::uint8_t> out) -> errors::Result<void> {
    std::fill(out.begin(), out.end(), 0);
    return {};
  });
  EXPECT_FALSE(stuck.has_value());
}

}  // namespace
}  // namespace orvane::common::lib::crypto::uzdst::signature::uzdst10922009a2
