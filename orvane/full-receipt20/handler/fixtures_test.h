// Test fixtures of the version-20 processors: receipts registered on the emulated drive (in
// process), each file built as the journal sync sends it (header = the drive's receipt file
// container, body = the encoded body enciphered with the drive's cipher key), the operator's
// DHkey and seed from the test key service, and a bus that records what is published, in order.
#pragma once

#include <gtest/gtest.h>

#include <mutex>

#include "orvane/common/lib/crypter/crypter0300/crypter.h"
#include "orvane/common/lib/format/format.h"
#include "orvane/common/lib/receipt/receipt20/receipt_codec.h"
#include "orvane/fiscal-drive-emulator/applet/applet0400/emulated_drive_test.h"
#include "orvane/full-receipt20/handler/handler.h"
#include "orvane/test-server/service/key_service.h"
#include "orvane/processor/frame/recording_bus_test.h"

namespace orvane::full_receipt20::handler {
namespace testutil {

namespace emu = ::orvane::fiscal_drive_emulator::applet::applet0400::testing;
namespace testkeys = ::orvane::common::lib::testkeys;
namespace receipt20 = ::orvane::common::lib::receipt::receipt20;
namespace crypter0300 = ::orvane::common::lib::crypter::crypter0300;
namespace pubsub = ::orvane::bus::pubsub;
namespace format = ::orvane::common::lib::format;
using Bytes = std::vector<std::uint8_t>;

// The recording bus and message record shared by the processor tests.
using Sent = ::orvane::processor::frame::testing::Sent;
using RecordingBus = ::orvane::processor::frame::testing::RecordingBus;

inline std::string Hex(std::span<const std::uint8_t> b) { return format::Sprintf("%x", b); }

// One registered receipt.
struct Made {
  receipt20::Receipt Receipt;   // as encoded (its Time set by the drive's clock)
  Bytes Body;                   // the encoded body (plain)
  Bytes TotalBlock;
  Bytes FiscalSign;             // the drive's 6-byte sign (empty for advance and credit)
  Bytes CipherKey;              // the body cipher key the drive handed out
  std::uint64_t Seq = 0;
  std::optional<std::int16_t> Index;
  bus::ProcessFileRequest Req;  // the operator's request for this file
};

// The emulated drive, unlocked with a Z-report open, and the operator's keys for it.
class Drive {
 public:
  Drive() {
    EXPECT_EQ(d.Unlock(), 0x9000);
    EXPECT_EQ(d.Open(), 0x9000);
    test_server::service::KeyService ks;
    auto k = ks.GenerateDHKey(Hex(testkeys::DrivePublicKey), "0000");
    EXPECT_TRUE(k.has_value());
    if (k) keys = *k;
  }

  // Registers `r` (timed at the drive's next tick) with its own total block, or with `block`
  // when given (a header that disagrees with the body).
  Made Register(receipt20::Receipt r, std::optional<Bytes> block = std::nullopt) {
    Made m;
    r.Time = d.Tick();
    auto enc = receipt20::EncodeReceipt(r);
    EXPECT_TRUE(enc.has_value()) << (enc ? "" : enc.error().Text());
    if (!enc) return m;
    m.Receipt = r;
    m.Body = enc->Body;
    m.TotalBlock = block ? *block : enc->TotalBlock;
    auto fs = d.drive->RegisterReceipt(m.TotalBlock);
    EXPECT_TRUE(fs.Record.has_value()) << (fs.Record ? "" : fs.Record.error().Text());
    if (!fs.Record) return m;
    m.Seq = fs.Record->ReceiptSeq.value_or(0);
    m.FiscalSign = fs.Record->FiscalSign;
    m.CipherKey = fs.Record->CipherKey;
    auto file = d.drive->GetReceiptFileBySeq(m.Seq);
    EXPECT_TRUE(file.Record.has_value());
    if (file.Record) m.Index = file.Record->Index;
    auto cipher = crypter0300::Encrypt(fs.Record->CipherKey, enc->Body);
    EXPECT_TRUE(cipher.has_value());
    m.Req = Request(file.Data, cipher ? *cipher : Bytes{});
    return m;
  }

  bus::ProcessFileRequest Request(Bytes header, Bytes body) {
    bus::ProcessFileRequest req;
    req.TerminalID = d.TID().String();
    req.SenderInfo = bus::SenderInfo{"Quorvel", "0123abcd", "1.2.3"};
    req.ProtoVersion = 6;
    req.AppletVersion = 0x0400;
    req.File = bus::File{bus::FileType::FullReceipt, 20, std::move(header), std::move(body), 0, Bytes{0xA1, 0xB2}, {}};
    req.DHkey = keys.DHkey;
    req.Seed = keys.Seed;
    req.CardPublicKey = Bytes(testkeys::DrivePublicKey.begin(), testkeys::DrivePublicKey.end());
    req.KeyType = 9;
    return req;
  }

  emu::EmulatedDrive d;
  ::orvane::common::lib::secret::DHKey keys;
};

// Price 200000, VAT 12%, quantity 1.000.
inline receipt20::ReceiptItem Item(std::string name, std::uint64_t price = 200000, std::uint64_t vat = 21429) {
  receipt20::ReceiptItem it;
  it.Name = std::move(name);
  it.Price = price;
  it.VATPercent = 12;
  it.VAT = vat;
  it.Amount = 1000;
  it.Units = 1;
  return it;
}

// A purchase sale with labels, commission, extras and location, paid in cash and by card.
inline receipt20::Receipt Sale() {
  receipt20::Receipt r;
  auto a = Item("Non <bio> & co", 150000, 16071);
  a.Barcode = "4780000000017";
  a.Labels = {"01047800000000172153XyZ", "0104780000000017215abc"};
  a.SPIC = "10202001001000000";
  a.PackageCode = "1503284";
  a.OwnerType = 0;
  a.CommissionInfo = receipt20::CommissionInfo{"123456789", "31234567890123"};
  auto b = Item("Choy", 50000, 5357);
  b.Discount = 5000;
  r.Items = {a, b};
  r.ReceivedCash = 100000;
  r.ReceivedCard = 95000;
  r.Location = receipt20::Location{69.240562, 41.311081};
  receipt20::ExtraInfo e;
  e.PhoneNumber = "998901234567";
  e.CardType = 1;
  e.CardNumber = "860012******3456";
  r.ExtraInfo = e;
  return r;
}

}  // namespace testutil
}  // namespace orvane::full_receipt20::handler
