// Test fixtures of the short-receipt processors: version-2 receipt files registered on the
// emulated drive (in process) and sent as the device's sync sends them (type 3, version 2,
// header = the drive's file), the operator's DHkey from the test key service; version-0 and
// version-1 records sealed by the older-applet test drive; a bus that records what is published.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "orvane/common/lib/decoder/decoder0300/answer_builder_test.h"
#include "orvane/fiscal-drive-emulator/applet/applet0400/emulated_drive_test.h"
#include "orvane/full-receipt20/handler/fixtures_test.h"
#include "orvane/short-receipt/handler/handler.h"

namespace orvane::short_receipt::handler {
namespace testutil {

namespace emu = ::orvane::fiscal_drive_emulator::applet::applet0400::testing;
namespace dtest = ::orvane::common::lib::decoder::decoder0300::testing;
namespace testkeys = ::orvane::common::lib::testkeys;
namespace fr20 = ::orvane::full_receipt20::handler::testutil;
using fr20::Hex;
using fr20::RecordingBus;
using fr20::Sent;
using Bytes = std::vector<std::uint8_t>;

// One receipt registered on the emulated drive and its version-2 request.
struct Short {
  std::uint64_t Seq = 0;
  std::optional<std::int16_t> Index;
  emu::Block Block;
  bus::ProcessFileRequest Req;
};

// The emulated drive, unlocked with a Z-report open, and the operator's keys for it.
class Drive {
 public:
  // Registers a receipt of `type` and `operation` (the drive's next tick); the file's request.
  Short Register(std::uint8_t type = 0, std::uint8_t operation = 0, std::uint64_t cash = 120000,
                 std::uint64_t card = 30500, std::uint16_t items = 3) {
    Short s;
    s.Block = emu::Block{.time = d.d.Tick(), .type = type, .operation = operation, .cash = cash, .card = card,
                         .vat = 16071, .items = items, .extra = {}, .hash = Bytes(32, 0x5A)};
    auto fs = d.d.drive->RegisterReceipt(s.Block.Bytes_());
    EXPECT_TRUE(fs.Record.has_value()) << (fs.Record ? "" : fs.Record.error().Text());
    if (!fs.Record) return s;
    s.Seq = fs.Record->ReceiptSeq.value_or(0);
    auto file = d.d.drive->GetReceiptFileBySeq(s.Seq);
    EXPECT_TRUE(file.Record.has_value());
    if (file.Record) s.Index = file.Record->Index;
    s.Req = Request(file.Data);
    return s;
  }

  bus::ProcessFileRequest Request(Bytes header) {
    bus::ProcessFileRequest req;
    req.TerminalID = d.d.TID().String();
    req.SenderInfo = bus::SenderInfo{"Quorvel", "0123abcd", "1.2.3"};
    req.ProtoVersion = 6;
    req.AppletVersion = 0x0400;
    req.File = bus::File{bus::FileType::ShortReceipt, 2, std::move(header), {}, 0, Bytes{0xC1, 0xD2}, {}};
    req.DHkey = d.keys.DHkey;
    req.Seed = d.keys.Seed;
    req.CardPublicKey = Bytes(testkeys::DrivePublicKey.begin(), testkeys::DrivePublicKey.end());
    req.KeyType = 9;
    return req;
  }

  fr20::Drive d;
};

// The wire form of a verifier's key (each coordinate big-endian).
inline Bytes WireKey(const ::orvane::common::lib::crypter::crypter0300::UzdstSignatureVerifier& v) {
  const Bytes raw = v.Raw();
  Bytes out(raw.rbegin() + 32, raw.rend());
  out.insert(out.end(), raw.rbegin(), raw.rbegin() + 32);
  return out;
}

// An older-applet drive: its sealed 159-byte receipt infos and the operator's requests for them.
// `keyType` as the older test drive takes it: 0 signs on the test curve (the request's KeyType
// 9), 9 on CryptoPro-C (the request's KeyType 0).
class OlderDrive {
 public:
  explicit OlderDrive(int keyType = 0) : drive(keyType), requestKeyType(keyType == 0 ? 9 : 0) {
    dhKey = drive.AesKey();
    for (std::uint8_t i = 0; dhKey.size() < 64; ++i) dhKey.push_back(static_cast<std::uint8_t>(0x90 + i));
  }

  Bytes Record(const dtest::Answer& a) { return dtest::BuildRegisterAnswer(drive, a, 159); }

  bus::ProcessLegacyFileRequest Legacy(const dtest::Answer& a) {
    bus::ProcessLegacyFileRequest req;
    req.TerminalID = "AB123456789012";
    req.SenderID = 0x00ab;
    req.ProtoVersion = 4;
    req.AppletVersion = 0x0300;
    req.File = bus::LegacyFile{3, Record(a)};
    Fill(req);
    return req;
  }
  bus::ProcessFileRequest File(const dtest::Answer& a) {
    bus::ProcessFileRequest req;
    req.TerminalID = "AB123456789012";
    req.SenderInfo = bus::SenderInfo{"Quorvel", "0123abcd", "1.2.3"};
    req.ProtoVersion = 5;
    req.AppletVersion = 0x0321;
    req.File = bus::File{bus::FileType::ShortReceipt, 1, Record(a), {}, 0, Bytes{0xE1, 0xF2}, {}};
    Fill(req);
    return req;
  }

  dtest::OlderDrive drive;
  int requestKeyType;
  Bytes dhKey;

 private:
  template <class Req>
  void Fill(Req& req) {
    req.DHkey = dhKey;
    req.Seed = Bytes(32, 0x33);
    req.CardPublicKey = WireKey(drive.Verifier());
    req.KeyType = requestKeyType;
  }
};

// The plaintext of the first `n` bytes of an acknowledgement (AES-128-ECB under the key's first
// 16 bytes), made with OpenSSL.
inline Bytes Deciphered(const Bytes& key, const Bytes& frame, int n) {
  Bytes out(static_cast<std::size_t>(n));
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int got = 0;
  EVP_DecryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key.data(), nullptr);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_DecryptUpdate(ctx, out.data(), &got, frame.data(), n);
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

inline Bytes Sha256(const Bytes& a, const Bytes& b) {
  Bytes all = a;
  all.insert(all.end(), b.begin(), b.end());
  Bytes out(SHA256_DIGEST_LENGTH);
  SHA256(all.data(), all.size(), out.data());
  return out;
}

}  // namespace testutil
}  // namespace orvane::short_receipt::handler
