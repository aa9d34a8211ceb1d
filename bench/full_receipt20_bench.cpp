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
#include <fcntl.h>

#include <cstdlib>

#include "orvane/common/lib/codec/public_key.h"
#include "orvane/common/lib/crypter/crypter0300/crypter.h"
#include "orvane/common/lib/logger/logger.h"
#include "orvane/common/lib/receipt/receipt20/receipt_codec.h"
#include "orvane/common/lib/shortreceipt/shortreceipt0400/short_receipt_file.h"
#include "orvane/fiscal-drive-emulator/applet/applet0400/emulated_drive_test.h"
#include "orvane/full-receipt20/handler/handler.h"
#include "orvane/test-server/service/key_service.h"

namespace {

namespace emu = orvane::fiscal_drive_emulator::applet::applet0400::testing;
namespace testkeys = orvane::fiscal_drive_emulator::testkeys;
namespace receipt20 = orvane::common::lib::receipt::receipt20;
namespace crypter0300 = orvane::common::lib::crypter::crypter0300;
namespace shortreceipt0400 = orvane::common::lib::shortreceipt::shortreceipt0400;
namespace tlv = orvane::common::lib::tlv;
namespace codec = orvane::common::lib::codec;
namespace gost = orvane::common::lib::crypto::uzdst::signature::uzdst10922009a2;
namespace handler = orvane::full_receipt20::handler;
namespace frame = orvane::processor::frame;
namespace bus = orvane::bus::bus;
using Bytes = std::vector<std::uint8_t>;

template <class T>
T Must(orvane::common::lib::errors::Result<T> r) {
  if (!r) std::abort();
  return std::move(*r);
}

// One 50-item purchase file of the emulated drive and the operator's request for it.
const bus::ProcessFileRequest& Request() {
  static const bus::ProcessFileRequest req = [] {
    emu::EmulatedDrive d;
    if (d.Unlock() != 0x9000 || d.Open() != 0x9000) std::abort();
    receipt20::Receipt r;
    for (int i = 0; i < 50; ++i) {
      receipt20::ReceiptItem it;
      it.Name = "Mahsulot " + std::to_string(i);
      it.Barcode = "47800000" + std::to_string(10000 + i);
      it.SPIC = "10202001001000000";
      it.PackageCode = "1503284";
      it.Units = 1;
      it.Price = 10000 + 100 * static_cast<std::uint64_t>(i);
      it.VATPercent = 12;
      it.VAT = it.Price * 12 / 112;
      it.Amount = 1000;
      r.Items.push_back(it);
      r.ReceivedCash += it.Price;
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
    q.CardPublicKey = Bytes(testkeys::DrivePublicKey.begin(), testkeys::DrivePublicKey.end());
    q.KeyType = 9;
    return q;
  }();
  return req;
}

void Quiet() {
  orvane::common::lib::logger::Log().SetOutput(
      std::make_shared<orvane::common::lib::logger::FdWriter>(::open("/dev/null", O_WRONLY | O_CLOEXEC), true));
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
