// GOST R 34.11-94 hashing and GOST R 34.10-2001 verification, ours side by side with libgcrypt.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "orvane/common/lib/crypto/uzdst/digest/uzdst11062009a2/uzdst11062009a2.h"
#include "orvane/common/lib/crypto/uzdst/signature/uzdst10922009a2/uzdst10922009a2.h"
#include "orvane/common/lib/crypto/uzdst/testing/gcrypt_oracle.h"

namespace {

namespace hash = orvane::common::lib::crypto::uzdst::digest::uzdst11062009a2;
namespace sig = orvane::common::lib::crypto::uzdst::signature::uzdst10922009a2;
namespace t = orvane::common::lib::crypto::uzdst::testing;
namespace errors = orvane::common::lib::errors;
using Bytes = std::vector<std::uint8_t>;

// Filled by the first caller and then shared, so the fill stays outside both timed loops. The
// fixed seed gives our hash and libgcrypt the same 1,048,576 bytes in every run.
const Bytes& MiB() {
  static const Bytes data = [] {
    Bytes d(1 << 20);
    std::mt19937_64 rng(1);
    for (auto& c : d) c = static_cast<std::uint8_t>(rng());
    return d;
  }();
  return data;
}

void BM_Gostr341194_1MiB_Ours(benchmark::State& state) {
  const Bytes& data = MiB();
  for (auto _ : state) {
    // A new hash object each pass, so no state carries over from the previous message; its
    // construction is part of the measured time.
    hash::Hash h = hash::New(hash::SboxCryptoPro);
    h.Write(data);
    benchmark::DoNotOptimize(h.Digest());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(data.size()));
}
BENCHMARK(BM_Gostr341194_1MiB_Ours)->Unit(benchmark::kMillisecond);

void BM_Gostr341194_1MiB_Libgcrypt(benchmark::State& state) {
  const Bytes& data = MiB();
  // Called ahead of the loop so that library start-up is not timed.
  t::GcryptInit();
  for (auto _ : state) benchmark::DoNotOptimize(t::GcryptHash(data));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(data.size()));
}
BENCHMARK(BM_Gostr341194_1MiB_Libgcrypt)->Unit(benchmark::kMillisecond);

// One CryptoPro-C key pair and signature over a fixed digest, made once.
struct Signed {
  // Our verifier reads raw_public, while the libgcrypt benchmark builds its point from x and y;
  // both forms come from one key and must stay in step.
  sig::CurvePtr curve;
  Bytes raw_public, x, y, digest, signature;
};

const Signed& CryptoProC() {
  static const Signed s = [] {
    Signed v;
    v.curve = *sig::NewCurveFromParams(sig::CryptoProCParamSet());
    Bytes d(32);
    std::mt19937_64 rng(2);
    for (auto& c : d) c = static_cast<std::uint8_t>(rng());
    // The key bytes are little-endian, so byte 31 is the most significant. Clearing its high bit
    // keeps the number below 2^255, and so below this curve's order.
    d[31] &= 0x7f;
    const auto priv = *sig::NewPrivateKey(v.curve, 32, d);
    const auto pub = *priv.PublicKey();
    v.raw_public = pub.Raw();
    // Kept in locals because begin and end must come from the same object.
    const auto xb = pub.GetX().Bytes(), yb = pub.GetY().Bytes();
    v.x.assign(xb.begin(), xb.end());
    v.y.assign(yb.begin(), yb.end());
    // With 32 equal bytes the digest reads the same in either byte order, so libgcrypt can be
    // handed it unreversed.
    v.digest.assign(32, 0x5a);
    // The nonce continues the seeded sequence that made the key, so the signature is repeatable.
    v.signature = *priv.SignDigest(v.digest, [&rng](std::span<std::uint8_t> out) -> errors::Result<void> {
      for (auto& c : out) c = static_cast<std::uint8_t>(rng());
      return {};
    });
    return v;
  }();
  return s;
}

// Verification with the key made once.
void BM_Gostr34102001_Verify_CryptoProC_Ours(benchmark::State& state) {
  const Signed& s = CryptoProC();
  const auto key = *sig::NewPublicKey(s.curve, 32, s.raw_public);
  for (auto _ : state) {
    const auto ok = key.VerifyDigest(s.digest, s.signature);
    // The first test catches a verification that failed to run, the second one that ran and
    // refused the signature.
    if (!ok || !*ok) state.SkipWithError("signature did not verify");
  }
  state.counters["verify/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Gostr34102001_Verify_CryptoProC_Ours);

// As the operator's processors do it: curve, key and verification per file.
void BM_Gostr34102001_CurveKeyVerify_CryptoProC_Ours(benchmark::State& state) {
  const Signed& s = CryptoProC();
  for (auto _ : state) {
    // Building the curve and key inside the loop is what separates this figure from the benchmark
    // above.
    const auto curve = *sig::NewCurveFromParams(sig::CryptoProCParamSet());
    const auto key = *sig::NewPublicKey(curve, 32, s.raw_public);
    const auto ok = key.VerifyDigest(s.digest, s.signature);
    if (!ok || !*ok) state.SkipWithError("signature did not verify");
  }
  state.counters["verify/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Gostr34102001_CurveKeyVerify_CryptoProC_Ours);

void BM_Gostr34102001_Verify_CryptoProC_Libgcrypt(benchmark::State& state) {
  const Signed& s = CryptoProC();
  t::GcryptInit();
  // Braces make this one byte of value 4, the uncompressed point prefix; parentheses would make
  // four zero bytes.
  Bytes q{4};
  q.insert(q.end(), s.x.begin(), s.x.end());
  q.insert(q.end(), s.y.begin(), s.y.end());
  t::Sexp key, data, sv;
  gcry_sexp_build(&key.s, nullptr, "(public-key(ecc(curve GOST2001-CryptoPro-C)(q %b)))", static_cast<int>(q.size()), q.data());
  gcry_sexp_build(&data.s, nullptr, "(data(flags raw)(value %b))", 32, s.digest.data());
  // Our signature holds s in bytes 0 to 31 and r in bytes 32 to 63, hence r is taken from the
  // second half.
  gcry_sexp_build(&sv.s, nullptr, "(sig-val(gost(r %b)(s %b)))", 32, s.signature.data() + 32, 32, s.signature.data());
  for (auto _ : state)
    if (gcry_pk_verify(sv.s, data.s, key.s) != 0) state.SkipWithError("signature did not verify");
  state.counters["verify/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Gostr34102001_Verify_CryptoProC_Libgcrypt);

}  // namespace
