// Test fixtures of the older receipt processors: full receipts of file versions 1 and 5 to 10
// built the way an older-applet drive and its device send them (body written by the format's
// body writer, zero-filled to whole 8-byte blocks and enciphered with the receipt's cipher key;
// header = the drive's 191-byte register answer, signed and enciphered under the first 16 bytes
// of the request's DHkey), and a bus that records what is published, in order.
//
// Drives: `Drive::Test` signs with the emulator's test drive key on the GOST test curve (the
// request's KeyType 9); `Drive::CryptoProC` with drivefile's test drive on CryptoPro-C (any
// other KeyType, here 0).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "orvane/bus/bus/records.h"
#include "orvane/bus/pubsub/pubsub.h"
#include "orvane/common/lib/bcd/packed_time.h"
#include "orvane/common/lib/crypter/crypter0300/crypter.h"
#include "orvane/common/lib/decoder/decoder0300/answer_builder_test.h"
#include "orvane/common/lib/format/format.h"
#include "orvane/common/lib/receipt/older/body_writer_test.h"
#include "orvane/common/lib/receipt/older/receipt_codec.h"
#include "orvane/common/lib/testkeys/testkeys.h"
#include "orvane/processor/frame/recording_bus_test.h"

namespace orvane::full_receipt::handler::testutil {

namespace bus = ::orvane::bus::bus;
namespace pubsub = ::orvane::bus::pubsub;
namespace errors = ::orvane::common::lib::errors;
namespace older = ::orvane::common::lib::receipt::older;
namespace format = ::orvane::common::lib::format;
namespace crypter0300 = ::orvane::common::lib::crypter::crypter0300;
namespace answer = ::orvane::common::lib::decoder::decoder0300::testing;
namespace decoder0300 = ::orvane::common::lib::decoder::decoder0300;
namespace bcd = ::orvane::common::lib::bcd;
using Bytes = std::vector<std::uint8_t>;

// The file versions of the older full receipts and their receipt formats.
inline constexpr int kFileVersions[] = {1, 5, 6, 7, 8, 9, 10};
inline const older::Format& FormatOfFile(int file) { return *older::FormatOf(file == 1 ? 4 : file); }

// The recording bus and message record shared by the processor tests.
using Sent = ::orvane::processor::frame::testing::Sent;
using RecordingBus = ::orvane::processor::frame::testing::RecordingBus;

// An item of `price` with 12% VAT, quantity 1.000.
inline older::ReceiptItem Item(std::string name, std::uint64_t price) {
  return older::testing::SampleItem(std::move(name), price);
}

// A sale of `items` items with a commission, a location and extra info, paid in cash and by
// card to the sum.
inline older::Receipt Sale(int items = 2) {
  older::Receipt r;
  r.Time = std::chrono::floor<std::chrono::seconds>(std::chrono::sys_days{std::chrono::year{2024} / 1 / 31}) +
           std::chrono::hours{9} + std::chrono::minutes{4} + std::chrono::seconds{5};
  r.Type = 0;
  std::uint64_t total = 0;
  for (int i = 0; i < items; ++i) {
    auto it = Item("Mahsulot " + std::to_string(i), 10000 + 100 * static_cast<std::uint64_t>(i));
    if (i == 0) {
      it.CommissionInfo = older::CommissionInfo{"123456789", "31234567890123"};
      it.CommissionTIN = "123456789";
      it.OwnerType = 1;
    }
    total += it.Price;
    r.Items.push_back(it);
  }
  r.ReceivedCard = total / 2;
  r.ReceivedCash = total - r.ReceivedCard;
  r.Location = older::Location{69.240562, 41.311081};
  older::ExtraInfo e;
  e.PhoneNumber = "998901234567";
  e.Other = "note";
  r.ExtraInfo = e;
  return r;
}

// The item VAT sum (the total block's VAT when no overwrite is set).
inline std::uint64_t TotalVAT(const older::Receipt& r) {
  if (r.OverwriteTotalVAT) return *r.OverwriteTotalVAT;
  std::uint64_t v = 0;
  for (const auto& it : r.Items) v += it.VAT;
  return v;
}

// The body zero-filled to whole 8-byte blocks.
inline Bytes Padded(Bytes body) {
  body.resize((body.size() + 7) / 8 * 8, 0);
  return body;
}

enum class Drive { Test, CryptoProC };

// One full receipt and its parts.
struct FullReceipt {
  int FileVersion = 0;
  older::Receipt Receipt;
  Bytes Body;             // the plain body, zero-filled
  answer::Answer Answer;  // the register answer's fields
  bus::ProcessFileRequest Request;
};

// Makes full receipts of one drive, with the operator's request for each.
class Maker {
 public:
  explicit Maker(Drive d = Drive::Test) : drive_(d == Drive::Test ? 0 : 9), keyType_(d == Drive::Test ? 9 : 0) {
    if (d == Drive::Test) {
      pub_.assign(::orvane::common::lib::testkeys::DrivePublicKey.begin(),
                  ::orvane::common::lib::testkeys::DrivePublicKey.end());
    } else {
      // Raw is X then Y, each little-endian; the wire form is each big-endian.
      const Bytes raw = drive_.Verifier().Raw();
      pub_.assign(raw.rbegin() + 32, raw.rend());
      pub_.insert(pub_.end(), raw.rbegin(), raw.rbegin() + 32);
    }
    // The DHkey of this test: the drive's AES key, then bytes of our own.
    dhkey_ = drive_.AesKey();
    for (int i = 0; i < 48; ++i) dhkey_.push_back(static_cast<std::uint8_t>(0x70 + i));
  }

  // A valid full receipt of `file` (1, 5 .. 10) for the body of `r`.
  FullReceipt Make(int file, const older::Receipt& r, std::uint64_t seq = 42) {
    older::testing::BodyWriter w(FormatOfFile(file));
    return MakeFromBody(file, r, w.Body(r), seq);
  }

  // A full receipt of `file` whose header agrees with `r` (hash of `body`, r's amounts and
  // time), `body` being any body bytes.
  FullReceipt MakeFromBody(int file, const older::Receipt& r, const Bytes& body, std::uint64_t seq = 42) {
    FullReceipt f;
    f.FileVersion = file;
    f.Receipt = r;
    f.Body = Padded(body);
    const auto hash = older::CalcHash(f.Body);
    f.Answer.ReceiptHash.assign(hash.begin(), hash.end());
    f.Answer.ReceivedCash = r.ReceivedCash;
    f.Answer.ReceivedCard = r.ReceivedCard;
    f.Answer.TotalVAT = TotalVAT(r);
    const auto t = bcd::PackTime(r.Time);
    f.Answer.Time.assign(t.begin(), t.end());
    f.Answer.ReceiptSeq = seq;
    f.Answer.TerminalID = {'Z', 'Z', 0x00, 0x00, 0x00, 0x00, 0x12, 0x34};
    Seal(f);
    return f;
  }

  // (Re)builds the request's header and body from the answer's fields and the body.
  void Seal(FullReceipt& f) { SealPlain(f, f.Answer.Plain()); }
  // The same with the 64 deciphered info bytes given.
  void SealPlain(FullReceipt& f, const Bytes& plain) {
    const Bytes open = f.Answer.Open();
    const auto sealed = drive_.Seal(plain, open);
    Bytes header = sealed.Encrypted;
    header.insert(header.end(), open.begin(), open.end());
    header.insert(header.end(), sealed.Signature.begin(), sealed.Signature.end());
    const Bytes key = ::orvane::common::lib::receipt::drivefile::testing::AesEcbEncrypt(drive_.AesKey(), f.Answer.CipherKey);
    header.insert(header.end(), key.begin(), key.end());
    auto cipher = crypter0300::Encrypt(f.Answer.CipherKey, f.Body);
    EXPECT_TRUE(cipher.has_value());

    bus::ProcessFileRequest& q = f.Request;
    q.TerminalID = "ZZ" + format::Sprintf("%x", std::span<const std::uint8_t>(f.Answer.TerminalID).subspan(2));
    q.SenderInfo = bus::SenderInfo{"Quorvel", "0123abcd", "1.2.3"};
    q.ProtoVersion = 5;
    q.AppletVersion = 0x0321;
    q.File = bus::File{bus::FileType::FullReceipt, static_cast<std::uint8_t>(f.FileVersion), std::move(header),
                       cipher ? *cipher : Bytes{}, 0, Bytes{0xA1, 0xB2, 0xC3}, {}};
    q.DHkey = dhkey_;
    q.Seed = Bytes(32, 0x33);
    q.CardPublicKey = pub_;
    q.KeyType = keyType_;
  }

  const Bytes& DHkey() const { return dhkey_; }

 private:
  answer::OlderDrive drive_;
  int keyType_;
  Bytes pub_;
  Bytes dhkey_;
};

}  // namespace orvane::full_receipt::handler::testutil
