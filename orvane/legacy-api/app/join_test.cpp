// The real gateway (gw/app with its format-3 and format-4 handlers) joined to the real legacy
// API service and the real drive state service on one in-process bus, devices talking to it
// over loopback TCP. Only the version-0 short-receipt processor and the file saver are
// stand-ins, answering as the real ones do and recording what they were asked.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "orvane/bus/bus/records.h"
#include "orvane/bus/pubsub/interrupt.h"
#include "orvane/common/lib/codec/stream.h"
#include "orvane/common/lib/codec/terminal_id.h"
#include "orvane/common/lib/netio/accept.h"
#include "orvane/fm/app/app.h"
#include "orvane/gw/app/app.h"
#include "orvane/gw/app/device_test.h"
#include "orvane/gw/message/message3/message3.h"
#include "orvane/gw/message/message4/message4.h"
#include "orvane/legacy-api/app/app.h"
#include "orvane/legacy-api/handler/handler.h"
#include "orvane/test-server/service/key_service.h"
#include "orvane/test-server/service/local_bus.h"

namespace orvane::legacy_api::app {
namespace {

using namespace std::chrono_literals;
namespace bus = ::orvane::bus::bus;
namespace codec = ::orvane::common::lib::codec;
namespace netio = ::orvane::common::lib::netio;
namespace service = ::orvane::test_server::service;
namespace devicetest = ::orvane::gw::app::devicetest;
namespace m3 = ::orvane::gw::message::message3;
namespace m4 = ::orvane::gw::message::message4;
using Bytes = std::vector<std::uint8_t>;

constexpr const char* kTID = "UZ000000000077";

// The test server's drive state (the emulated drive's key, key type 9), with the state flags
// and applet version a test sets.
class DriveState : public ::orvane::fm::handler::FMStateHandler {
 public:
  void Set(int state, std::uint16_t applet) {
    std::lock_guard l(mu_);
    state_ = state;
    applet_ = applet;
  }
  void HandleStateFlush(std::string_view) override {}
  errors::Result<bus::FiscalDriveStateInfo> HandleStateInfo(std::string_view tid) override {
    auto info = TRY(service::FmStateHandler().HandleStateInfo(tid));
    std::lock_guard l(mu_);
    info.State = state_;
    info.AppletVersion = applet_;
    return info;
  }

 private:
  std::mutex mu_;
  int state_ = 1;
  std::uint16_t applet_ = 0x0300;
};

// The operator side of formats 3 and 4, running for the length of a test.
class Operator {
 public:
  Operator() {
    // Stand-ins: the short-receipt processor acknowledges each file with type 0x21 and the
    // file's own bytes; the saver records what it stores.
    EXPECT_TRUE(bus_->Subscribe("receipt.encrypted.short.0", [this](const pubsub::MessagePtr& m) {
      auto req = bus::Unmarshal<bus::ProcessLegacyFileRequest>(m->GetBody()).value();
      {
        std::lock_guard l(mu_);
        processed_.push_back(m->GetHeader("client-tcp-addr"));
      }
      const std::string seq = std::to_string(req.File->Data.size()) + "-" + std::to_string(req.File->Data[0]);
      bus::ProcessLegacyFileResponse res{.FileExt = "esr", .SeqNum = seq, .JsonContent = Bytes{'{', '}'},
                                         .JsonContentSize = 2,
                                         .AckFile = bus::LegacyFile{.Type = 0x21, .Data = req.File->Data}};
      auto r = bus_->Message("");
      r->SetBody(*bus::Marshal(res));
      (void)m->Respond(r);
    }).has_value());
    EXPECT_TRUE(bus_->Subscribe("sender.file.save", [this](const pubsub::MessagePtr& m) {
      auto req = bus::Unmarshal<bus::SaveFilesRequest>(m->GetBody()).value();
      {
        std::lock_guard l(mu_);
        saved_.push_back(req);
      }
      auto r = bus_->Message("");
      r->SetBody(*bus::Marshal(bus::SavedFilePathsResponse{.JsonFilePath = "/s/" + req.SeqNum + ".json",
                                                             .EncryptedFilePath = "/s/" + req.SeqNum}));
      (void)m->Respond(r);
    }).has_value());

    fm_.Buz = bus_;
    fm_.UseTasks = true;
    fm_.FMStateHandler = state_;
    fm_.Notifier = &stop_;
    legacy_.Buz = bus_;
    legacy_.MessageProcessDeadline = 10s;
    legacy_.UseTasks = true;
    legacy_.KeyService = std::make_shared<service::KeyService>();
    legacy_.Notifier = &stop_;
    threads_.emplace_back([this] { fm_.Run(); });
    threads_.emplace_back([this] { legacy_.Run(); });
    for (int i = 0; stop_.Waiting() < 2 && i < 10000; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(stop_.Waiting(), 2);

    // The gateway as the test server sets it, its frame cap and connection bound left as they are.
    gw_.Buz = bus_;
    gw_.MessageProcessDeadline = 10s;
    gw_.Bind = "127.0.0.1:0";
    gw_.ReadTimeout = 30s;
    gw_.Listener = netio::Listener::Listen("127.0.0.1:0").value();
    gw_.AllowTestTerminalID = true;
    threads_.emplace_back([this] { gw_.Run(); });
  }
  ~Operator() {
    gw_.Listener->Close();
    EXPECT_TRUE(gw_.Wait(20s));
    stop_.Notify();
    for (auto& t : threads_) t.join();
    EXPECT_TRUE(bus_->Wait(10s));
  }

  std::string Addr() const { return gw_.Listener->Addr(); }
  DriveState& State() { return *state_; }
  std::vector<std::string> Processed() {
    std::lock_guard l(mu_);
    return processed_;
  }
  std::vector<bus::SaveFilesRequest> Saved() {
    std::lock_guard l(mu_);
    return saved_;
  }

 private:
  std::shared_ptr<service::localBus> bus_ = service::NewLocalBus();
  std::shared_ptr<DriveState> state_ = std::make_shared<DriveState>();
  pubsub::Interrupt stop_;
  ::orvane::fm::app::App fm_;
  App legacy_;
  ::orvane::gw::app::App gw_;
  std::vector<std::thread> threads_;
  std::mutex mu_;
  std::vector<std::string> processed_;
  std::vector<bus::SaveFilesRequest> saved_;
};

// A device message of `version` from kTID carrying `entries` (type 2 each), as the device sends it.
Bytes DeviceMessage(std::uint8_t version, const std::vector<Bytes>& entries) {
  const auto tid = codec::NewTerminalIDFromString(kTID).value();
  codec::BufferWriter w;
  auto add = [&](auto m) {
    for (const Bytes& e : entries) m.AddReceiptData(2, "", 0x200, e);
    EXPECT_TRUE(m.Write(w).has_value());
  };
  if (version == 3) {
    add(m3::NewMessage(tid, 0x0102));
  } else {
    add(m4::NewMessage(tid, 0x0102));
  }
  return w.Bytes;
}

// What the device read back: nothing (closed unanswered), or one message of its format.
struct Answer {
  bool Some = false;
  std::string TerminalID;
  std::uint8_t ServerType = 0;
  std::string Server;
  std::vector<std::pair<std::uint8_t, Bytes>> Entries;
};

Answer Decode(std::uint8_t version, const Bytes& raw) {
  Answer a;
  if (raw.empty()) return a;
  EXPECT_EQ(raw[0], version);
  codec::BytesReader r{std::span<const std::uint8_t>(raw).subspan(1)};
  auto fill = [&](const auto& m) {
    a.Some = true;
    a.TerminalID = m.TerminalID().String();
    a.ServerType = m.ServerMessageType();
    a.Server.assign(m.ServerMessageData().begin(), m.ServerMessageData().end());
    for (int i = 0; i < m.ReceiptCount(); ++i) {
      a.Entries.push_back({m.ReceiptType(i), Bytes(m.ReceiptData(i).begin(), m.ReceiptData(i).end())});
    }
  };
  if (version == 3) {
    auto [m, n, err] = m3::ReadMessage(r, 0);
    EXPECT_TRUE(err.IsNil()) << err.Text();
    fill(m);
  } else {
    auto [m, n, err] = m4::ReadMessage(r, 0);
    EXPECT_TRUE(err.IsNil()) << err.Text();
    fill(m);
  }
  return a;
}

std::vector<Bytes> SomeEntries(int n, std::size_t size) {
  std::vector<Bytes> out;
  for (int i = 0; i < n; ++i) {
    Bytes e(size);
    for (std::size_t k = 0; k < size; ++k) e[k] = static_cast<std::uint8_t>(i * 3 + k);
    out.push_back(std::move(e));
  }
  return out;
}

// A drive that may send files: each entry goes to its processor, is stored, and is acknowledged
// in the order sent, under the device's own terminal id, in both formats.
TEST(LegacyApiJoin, EntriesAreProcessedStoredAndAcknowledgedInOrder) {
  for (const std::uint8_t v : {3, 4}) {
    SCOPED_TRACE(int(v));
    Operator op;
    const auto entries = SomeEntries(3, 20);
    const auto reply = devicetest::Exchange(op.Addr(), DeviceMessage(v, entries));
    const Answer a = Decode(v, reply.Raw);
    ASSERT_TRUE(a.Some);
    EXPECT_EQ(a.TerminalID, kTID);
    EXPECT_EQ(a.ServerType, 0);
    EXPECT_EQ(a.Server, "");
    ASSERT_EQ(a.Entries.size(), entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
      EXPECT_EQ(a.Entries[i], (std::pair<std::uint8_t, Bytes>{0x21, entries[i]})) << i;
    }
    const auto saved = op.Saved();
    ASSERT_EQ(saved.size(), entries.size());
    for (const auto& s : saved) {
      EXPECT_EQ(s.TerminalID, kTID);
      EXPECT_EQ(s.Version, 0x0300);
      EXPECT_EQ(s.TypeName, "esr");
    }
    // The device's address travels from the gateway through the legacy API to the processor.
    for (const std::string& addr : op.Processed()) EXPECT_EQ(addr.rfind("127.0.0.1:", 0), 0u) << addr;
  }
}

// Refusals by the drive's state: format 3 gets no answer at all (the legacy API's error goes no
// further than the gateway), format 4 a message for its own terminal id with the server text;
// nothing is processed or stored.
TEST(LegacyApiJoin, RefusedDrives) {
  const std::string locked = std::string(kTID) + " is locked, reason code: 1";
  const std::string unknown(handler::kUnknownStateText);
  struct Case {
    const char* name;
    int state;
    std::uint16_t applet;
    std::uint8_t type4;
    std::string text4;
  } cases[] = {
      {"locked", 4 | 1, 0x0300, 2, locked},
      {"the test server's drive state (applet 0400)", 1, 0x0400, 127, unknown},
      {"unknown state", -1, 0x0300, 3, unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Operator op;
    op.State().Set(c.state, c.applet);
    const auto entries = SomeEntries(2, 8);
    EXPECT_FALSE(Decode(3, devicetest::Exchange(op.Addr(), DeviceMessage(3, entries)).Raw).Some);
    const Answer a4 = Decode(4, devicetest::Exchange(op.Addr(), DeviceMessage(4, entries)).Raw);
    ASSERT_TRUE(a4.Some);
    EXPECT_EQ(a4.TerminalID, kTID);
    EXPECT_EQ(a4.ServerType, c.type4);
    EXPECT_EQ(a4.Server, c.text4);
    EXPECT_TRUE(a4.Entries.empty());
    EXPECT_TRUE(op.Processed().empty());
    EXPECT_TRUE(op.Saved().empty());
  }
}

// The largest batch the formats carry to the legacy service, 128 entries of 16,400 bytes (over
// 2 MiB), passes the gateway as it is set in the test server and is acknowledged whole.
TEST(LegacyApiJoin, ALargestBatchIsTakenWhole) {
  for (const std::uint8_t v : {3, 4}) {
    SCOPED_TRACE(int(v));
    Operator op;
    const auto entries = SomeEntries(128, 16400);
    const Bytes message = DeviceMessage(v, entries);
    ASSERT_GT(message.size(), 2u << 20);
    const Answer a = Decode(v, devicetest::Exchange(op.Addr(), message, true, 60s).Raw);
    ASSERT_TRUE(a.Some);
    ASSERT_EQ(a.Entries.size(), 128u);
    for (std::size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(a.Entries[i].second, entries[i]) << i;
    EXPECT_EQ(op.Saved().size(), 128u);
  }
}

}  // namespace
}  // namespace orvane::legacy_api::app
