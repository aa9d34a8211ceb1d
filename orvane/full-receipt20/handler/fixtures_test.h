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

namespace orvane::full_receipt20::handler {
namespace testutil {

namespace emu = ::orvane::fiscal_drive_emulator::applet::applet0400::testing;
namespace testkeys = ::orvane::fiscal_drive_emulator::testkeys;
namespace receipt20 = ::orvane::common::lib::receipt::receipt20;
namespace crypter0300 = ::orvane::common::lib::crypter::crypter0300;
namespace pubsub = ::orvane::bus::pubsub;
namespace format = ::orvane::common::lib::format;
using Bytes = std::vector<std::uint8_t>;

// A message as published.
struct Sent {
  std::string Subject;
  std::map<std::string, std::vector<std::string>> Headers;
  std::string Body;
  std::vector<std::string> H(const std::string& k) const {
    auto it = Headers.find(k);
    return it == Headers.end() ? std::vector<std::string>{} : it->second;
  }
  // The value of a report body's field line "key = value" (first line of a multi-line value).
  std::string Field(std::string_view key) const {
    const std::string k = "\n" + std::string(key) + " = ";
    const std::string b = "\n" + Body;
    const auto at = b.find(k);
    if (at == std::string::npos) return "<none>";
    const auto from = at + k.size();
    return b.substr(from, b.find('\n', from) - from);
  }
};

// A bus whose `Send` records the message synchronously (publish order kept).
class RecordingBus : public pubsub::Bus, public std::enable_shared_from_this<RecordingBus> {
 public:
  class Msg : public pubsub::Message {
   public:
    Msg(std::string s, RecordingBus* b) : bus_(b) { m_.Subject = std::move(s); }
    Message& AddHeader(std::string_view k, std::string_view v) override {
      m_.Headers[std::string(k)].emplace_back(v);
      return *this;
    }
    errors::Result<pubsub::MessagePtr> Call(std::chrono::milliseconds) override { return errors::Errorf("no call"); }
    const std::vector<std::uint8_t>& GetBody() const override { return body_; }
    std::string GetHeader(std::string_view k) const override {
      auto v = m_.H(std::string(k));
      return v.empty() ? "" : v[0];
    }
    std::vector<std::string> GetHeaders(std::string_view k) const override { return m_.H(std::string(k)); }
    std::string GetSubject() const override { return m_.Subject; }
    pubsub::SubscriptionPtr GetSubscription() const override { return nullptr; }
    errors::Result<void> Respond(const pubsub::MessagePtr&) override { return errors::Errorf("no respond"); }
    errors::Result<void> Send() override {
      m_.Body.assign(body_.begin(), body_.end());
      std::lock_guard l(bus_->mu_);
      bus_->sent_.push_back(m_);
      return {};
    }
    Message& SetBody(std::vector<std::uint8_t> b) override {
      body_ = std::move(b);
      return *this;
    }

   private:
    RecordingBus* bus_;
    Sent m_;
    std::vector<std::uint8_t> body_;
  };

  pubsub::MessagePtr Message(std::string_view subject) override { return std::make_shared<Msg>(std::string(subject), this); }
  errors::Result<pubsub::SubscriptionPtr> QueueSubscribe(std::string_view, std::string_view, pubsub::Handler) override {
    return errors::Errorf("no subscriptions");
  }
  errors::Result<pubsub::SubscriptionPtr> Subscribe(std::string_view, pubsub::Handler) override {
    return errors::Errorf("no subscriptions");
  }
  std::vector<Sent> Take() {
    std::lock_guard l(mu_);
    return std::exchange(sent_, {});
  }

 private:
  std::mutex mu_;
  std::vector<Sent> sent_;
};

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
