// The older encrypted full-receipt processor alone on one version-10 receipt of 20 items, built
// as an older-applet drive and its device send it (header: the 191-byte register answer signed
// with the emulator's test drive key and enciphered under the first 16 bytes of DHkey; body:
// the receipt enciphered with the receipt's cipher key): header decoding, public key, header
// decryption and signature check, body decryption, decoding, tag check, validation, hash, total
// block, fiscal sign, JSON document and acknowledgement. No bus (nothing is published).
//
//   BM_FullReceipt10    the whole processor; counter "files_per_s"
//   BM_VerifySignature  the drive signature check alone (VerifyMessage over the deciphered
//                       info and the open part), the same work as inside the processor: its
//                       share of the whole is this time over BM_FullReceipt10's
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "bench/receipt_bench.h"
#include "orvane/common/lib/bcd/packed_time.h"
#include "orvane/common/lib/codec/public_key.h"
#include "orvane/common/lib/crypter/crypter0300/crypter.h"
#include "orvane/common/lib/crypter/crypter0300/uzdst_verifier.h"
#include "orvane/common/lib/decoder/decoder0300/decoder.h"
#include "orvane/common/lib/logger/logger.h"
#include "orvane/common/lib/receipt/older/body_writer_test.h"
#include "orvane/common/lib/receipt/older/receipt_codec.h"
#include "orvane/full-receipt/document/document.h"
#include "orvane/full-receipt/handler/process_full_receipt.h"

namespace {

using namespace receipt_bench;
namespace older = orvane::common::lib::receipt::older;
namespace decoder0300 = orvane::common::lib::decoder::decoder0300;
namespace bcd = orvane::common::lib::bcd;
namespace handler = orvane::full_receipt::handler;
namespace document = orvane::full_receipt::document;

Bytes AesEcb(const Bytes& key, const Bytes& plain) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  Bytes out(plain.size());
  int n = 0;
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, key.data(), nullptr) != 1) std::abort();
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  if (EVP_EncryptUpdate(ctx.get(), out.data(), &n, plain.data(), static_cast<int>(plain.size())) != 1) std::abort();
  return out;
}

void Append(Bytes& to, std::span<const std::uint8_t> b) { to.insert(to.end(), b.begin(), b.end()); }

Bytes Packed(std::uint64_t v, std::size_t n) {
  const bcd::BCD8 b = bcd::NewBCD8fromLong(v);
  return Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n));
}

struct Fixture {
  bus::ProcessFileRequest Request;
  Bytes Message;    // deciphered info || open part: what the drive signed
  Bytes Signature;
};

// One 20-item version-10 full receipt and the operator's request for it.
const Fixture& Made() {
  static const Fixture fx = [] {
    older::Receipt r;
    r.Time = std::chrono::floor<std::chrono::seconds>(std::chrono::sys_days{std::chrono::year{2024} / 3 / 15}) +
             std::chrono::hours{9};
    std::uint64_t total = 0, vat = 0;
    for (int i = 0; i < 20; ++i) {
      const auto it = SampleItem<older::ReceiptItem>(i);
      total += it.Price;
      vat += it.VAT;
      r.Items.push_back(it);
    }
    r.ReceivedCash = total;
    Bytes body = older::testing::BodyWriter(older::Format10()).Body(r);
    body.resize((body.size() + 7) / 8 * 8, 0);

    Bytes dhkey;
    for (int i = 0; i < 64; ++i) dhkey.push_back(static_cast<std::uint8_t>(0x30 + i));
    const Bytes aes(dhkey.begin(), dhkey.begin() + 16);
    const Bytes cipherKey(32, 0x5C);
    const Bytes tid = {'Z', 'Z', 0, 0, 0, 0, 0, 0};

    Fixture f;
    Bytes plain;
    const auto hash = older::CalcHash(body);
    Append(plain, hash);
    Append(plain, Bytes(decoder0300::kPadSize, 0xEE));
    plain.push_back(0x00);  // a sale
    Append(plain, Packed(total, 6));
    Append(plain, Packed(0, 6));
    Append(plain, Packed(vat, 6));
    Bytes open;
    Append(open, bcd::PackTime(r.Time));
    Append(open, Packed(7, 8));
    Append(open, Packed(1, 2));
    Append(open, Packed(1, 2));
    open.push_back(0);
    Append(open, Bytes{0x03, 0x21});
    Append(open, tid);
    f.Message = plain;
    Append(f.Message, open);

    Bytes digest(32);
    SHA256(f.Message.data(), f.Message.size(), digest.data());
    std::reverse(digest.begin(), digest.end());
    const auto& be = testkeys::DrivePrivateKey;
    const Bytes le(be.rbegin(), be.rend());
    const auto priv = Must(gost::NewPrivateKey(Must(gost::NewCurveFromParams(gost::TestParamSet())), 32, le));
    f.Signature = Must(priv.SignDigest(digest, [](std::span<std::uint8_t> out) -> orvane::common::lib::errors::Result<void> {
      for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i * 13 + 1);
      return {};
    }));

    Bytes header = AesEcb(aes, plain);
    Append(header, open);
    Append(header, f.Signature);
    Append(header, AesEcb(aes, cipherKey));

    bus::ProcessFileRequest& q = f.Request;
    q.TerminalID = "ZZ000000000000";
    q.SenderInfo = bus::SenderInfo{"Quorvel", "0123abcd", "1.0.0"};
    q.ProtoVersion = 5;
    q.AppletVersion = 0x0321;
    q.File = bus::File{bus::FileType::FullReceipt, 10, header, Must(crypter0300::Encrypt(cipherKey, body)), 0, Bytes{1}, {}};
    q.DHkey = dhkey;
    q.Seed = Bytes(32, 0x33);
    SetTestDriveKey(q);
    return f;
  }();
  return fx;
}

void BM_FullReceipt10(benchmark::State& state) {
  Quiet();
  const auto& req = Made().Request;
  const auto& row = *document::RowOf(10);
  const auto h = frame::NewProcessReceiptHandler("127.0.0.1:40000", nullptr);
  for (auto _ : state) {
    auto resp = handler::HandleFullReceipt(row, h, req);
    if (resp.FileExt != "ef4") state.SkipWithError(("not accepted: " + resp.Err).c_str());
    benchmark::DoNotOptimize(resp);
  }
  state.counters["files_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FullReceipt10);

void BM_VerifySignature(benchmark::State& state) {
  Quiet();
  const auto& fx = Made();
  const crypter0300::UzdstSignatureVerifier v(Must(codec::ToPublicKey(fx.Request.CardPublicKey, codec::CurveFor(9))));
  for (auto _ : state) {
    auto ok = v.VerifyMessage(fx.Message, fx.Signature);
    if (!ok || !*ok) state.SkipWithError("signature refused");
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_VerifySignature);

}  // namespace
