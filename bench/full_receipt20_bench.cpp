// The version-20 purchase processor alone on one receipt of 50 items, registered on the
// emulated drive (in process) and built as the journal sync sends it: header decoding,
// signature check, decryption of header and body, decoding, validation, hash, arithmetic check,
// JSON document, fiscal sign and acknowledgement. No bus (nothing is published).
//
//   BM_PurchaseReceipt50   the whole processor; counter "receipts_per_s"
//   BM_HeaderDecryptVerify the header info's AES decryption and the drive signature check
//                          alone, the same work as inside the processor (its share of the whole
//                          is this time over BM_PurchaseReceipt50's)
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "bench/receipt_bench.h"
#include "orvane/common/lib/codec/public_key.h"
#include "orvane/common/lib/crypter/crypter0300/crypter.h"
#include "orvane/common/lib/logger/logger.h"
#include "orvane/common/lib/receipt/receipt20/receipt_codec.h"
#include "orvane/common/lib/shortreceipt/shortreceipt0400/short_receipt_file.h"
#include "orvane/fiscal-drive-emulator/applet/applet0400/emulated_drive_test.h"
#include "orvane/full-receipt20/handler/handler.h"
#include "orvane/test-server/service/key_service.h"

namespace {

using namespace receipt_bench;
namespace emu = orvane::fiscal_drive_emulator::applet::applet0400::testing;
namespace receipt20 = orvane::common::lib::receipt::receipt20;
namespace shortreceipt0400 = orvane::common::lib::shortreceipt::shortreceipt0400;
namespace tlv = orvane::common::lib::tlv;
namespace handler = orvane::full_receipt20::handler;

// One 50-item purchase file of the emulated drive and the operator's request for it.
const bus::ProcessFileRequest& Request() {
  static const bus::ProcessFileRequest req = [] {
    emu::EmulatedDrive d;
    if (d.Unlock() != 0x9000 || d.Open() != 0x9000) std::abort();
    receipt20::Receipt r;
    for (int i = 0; i < 50; ++i) {
      r.Items.push_back(SampleItem<receipt20::ReceiptItem>(i));
      r.ReceivedCash += r.Items.back().Price;
    }
    r.Time = d.Tick();
    const auto enc = Must(receipt20::EncodeReceipt(r));
    auto fs = d.drive->RegisterReceipt(enc.TotalBlock);
    if (!fs.Record) std::abort();
    auto file = d.drive->GetReceiptFileBySeq(fs.Record->ReceiptSeq.value_or(0));
    orvane::test_server::service::KeyService ks;
    static constexpr char hex[] = "0123456789abcdef";
    std::string pub;
    for (auto b : testkeys::DrivePublicKey) pub += {hex[b >> 4], hex[b & 15]};
    const auto keys = Must(ks.GenerateDHKey(pub, "0000"));
    bus::ProcessFileRequest q;
    q.TerminalID = d.TID().String();
    q.ProtoVersion = 6;
    q.AppletVersion = 0x0400;
    q.File = bus::File{bus::FileType::FullReceipt, 20, file.Data, Must(crypter0300::Encrypt(fs.Record->CipherKey, enc.Body)),
                       0, Bytes{1}, {}};
    q.DHkey = keys.DHkey;
    q.Seed = keys.Seed;
    SetTestDriveKey(q);
    return q;
  }();
  return req;
}

void BM_PurchaseReceipt50(benchmark::State& state) {
  Quiet();
  const auto& req = Request();
  const auto h = frame::NewProcessReceiptHandler("127.0.0.1:40000", nullptr);
  for (auto _ : state) {
    auto resp = handler::HandlePurchaseReceipt(h, req);
    if (resp.FileExt != "pr5") state.SkipWithError(("not accepted: " + resp.Err).c_str());
    benchmark::DoNotOptimize(resp);
  }
  state.counters["receipts_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PurchaseReceipt50);

void BM_HeaderDecryptVerify(benchmark::State& state) {
  Quiet();
  const auto& req = Request();
  const auto tvs = Must(tlv::Decode(req.File->Header));
  tlv::UTags unknown;
  const auto file = Must(shortreceipt0400::UnmarshalTLV(tvs.front().TVs, tvs.front().Tag, unknown));
  const auto curve = Must(gost::NewCurveFromParams(gost::TestParamSet()));
  const crypter0300::UzdstSignatureVerifier v(Must(codec::ToPublicKey(req.CardPublicKey, curve)));
  const std::span<const std::uint8_t> key(req.DHkey.data(), 16);
  for (auto _ : state) {
    auto info = file.DecryptVerify(key, v);
    if (!info) state.SkipWithError("header refused");
    benchmark::DoNotOptimize(info);
  }
}
BENCHMARK(BM_HeaderDecryptVerify);

}  // namespace
