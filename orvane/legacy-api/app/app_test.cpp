#include "orvane/legacy-api/app/app.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "orvane/bus/bus/records.h"
#include "orvane/common/lib/logger/logtest/lines.h"
#include "orvane/common/lib/metrics/metrics.h"
#include "orvane/common/lib/testenv/testenv.h"
#include "orvane/legacy-api/handler/handler.h"
#include "orvane/test-server/service/key_service.h"
#include "orvane/test-server/service/local_bus.h"
#include "orvane/test-server/service/running_test.h"

namespace orvane::legacy_api::app {
namespace {

using namespace std::chrono_literals;
namespace bus = ::orvane::bus::bus;
namespace service = ::orvane::test_server::service;
namespace logtest = ::orvane::common::lib::logger::logtest;
namespace metrics = ::orvane::common::lib::metrics;
namespace testenv = ::orvane::common::lib::testenv;
using Running = service::testing::Running<App>;
using Bytes = std::vector<std::uint8_t>;

constexpr const char* kTID = "UZ000000000042";

// The state service (a fixed state, changeable), a short-receipt processor and the file saver
// on one in-process bus, answering as the real services do.
struct Peers {
  std::shared_ptr<service::localBus> buz = service::NewLocalBus();
  std::mutex mu;
  bus::FiscalDriveStateInfo state;
  std::vector<std::string> processorAddrs;

  Peers() {
    // Tests that never call `Set` keep this state, which refuses files.
    state = *service::FmStateHandler().HandleStateInfo(kTID);
    (void)buz->Subscribe("fm.info.state.*", [this](const pubsub::MessagePtr& m) {
      auto r = buz->Message("");
      // The state is read in a bus callback while a test may be changing it through `Set`.
      std::lock_guard l(mu);
      r->SetBody(*bus::Marshal(state));
      (void)m->Respond(r);
    });
    (void)buz->Subscribe("receipt.encrypted.short.0", [this](const pubsub::MessagePtr& m) {
      auto req = *bus::Unmarshal<bus::ProcessLegacyFileRequest>(m->GetBody());
      {
        // The lock covers only the push, so the reply is built and sent without holding it.
        std::lock_guard l(mu);
        processorAddrs.push_back(m->GetHeader("client-tcp-addr"));
      }
      // The acknowledgement echoes the file's bytes under type 1, while the tests send type 2. A
      // returned file with type 1 and the same bytes therefore proves that it went through this
      // processor.
      bus::ProcessLegacyFileResponse res{.FileExt = "esr", .SeqNum = "1", .JsonContent = Bytes{'{', '}'},
                                         .JsonContentSize = 2, .AckFile = bus::LegacyFile{.Type = 1, .Data = req.File->Data},
                                         .Err = ""};
      auto r = buz->Message("");
      r->SetBody(*bus::Marshal(res));
      (void)m->Respond(r);
    });
    (void)buz->Subscribe("sender.file.save", [this](const pubsub::MessagePtr& m) {
      auto r = buz->Message("");
      r->SetBody(*bus::Marshal(bus::SavedFilePathsResponse{.JsonFilePath = "/s/1.json", .EncryptedFilePath = "/s/1"}));
      (void)m->Respond(r);
    });
  }
  // The callbacks capture `this`, so the bus gets up to 5 s to finish before the mutex and the
  // recorded data are destroyed.
  ~Peers() { buz->Wait(5s); }

  void Set(int s, std::uint16_t applet) {
    std::lock_guard l(mu);
    state.State = s;
    state.AppletVersion = applet;
  }

  // Metrics, validation and pings stay off here; a test that wants them sets the addresses and the
  // flag itself.
  App MakeApp() {
    App a;
    a.Buz = buz;
    a.MessageProcessDeadline = 5s;
    a.UseTasks = true;
    a.KeyService = std::make_shared<service::KeyService>();
    return a;
  }

  // Sends `body` on `subject` the way the gateway does.
  pubsub::MessagePtr Ask(const std::string& subject, Bytes body, const char* addr = "10.0.0.9:5000") {
    auto m = buz->Message(subject);
    // A null `addr` leaves the header out altogether, which differs from sending it empty.
    if (addr) m->AddHeader("client-tcp-addr", addr);
    m->AddHeader("id", "gw-1");
    m->SetBody(std::move(body));
    auto r = m->Call(5s);
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    // A failed call has already been recorded as a test failure; the null lets the caller's ASSERT
    // stop before it dereferences the reply.
    return r ? *r : nullptr;
  }
};

bus::LegacyMessage Message(std::uint8_t version, std::vector<bus::LegacyFile> files = {}) {
  bus::LegacyMessage m;
  m.Version = version;
  m.TerminalID = kTID;
  m.Files = std::move(files);
  return m;
}

TEST(LegacyApiApp, LockedDriveErrorForFormat3AndReplyForFormat4) {
  Peers peers;
  // The state is 4 | 1 = 5, and the refusal expected below reports reason code 1.
  peers.Set(4 | 1, 0x0300);
  App a = peers.MakeApp();
  logtest::Lines lines(::orvane::common::lib::logger::InfoLevel);
  // The metric is shared by the whole process, so other tests may have raised it already; only the
  // growth from this value is checked.
  const double observed = metrics::MethodDuration().Value({"process_message"});
  {
    Running run(a);
    const std::vector<bus::LegacyFile> files = {bus::LegacyFile{.Type = 2, .Data = {1, 2}}};
    // Each subject serves both formats: the handling goes by Version only.
    for (const char* subject : {"message3.request", "message4.request"}) {
      SCOPED_TRACE(subject);
      auto r3 = peers.Ask(subject, *bus::Marshal(Message(3, files)));
      ASSERT_TRUE(r3);
      // The same refusal takes two forms: format 3 gets it as an "error" header without a body,
      // format 4 as a normal reply with the text as server message type 2.
      EXPECT_EQ(r3->GetHeader("error"), std::string(kTID) + " is locked, reason code: 1");
      EXPECT_TRUE(r3->GetBody().empty());

      auto r4 = peers.Ask(subject, *bus::Marshal(Message(4, files)));
      ASSERT_TRUE(r4);
      EXPECT_EQ(r4->GetHeader("error"), "");
      auto rep = bus::Unmarshal<bus::LegacyMessage>(r4->GetBody());
      ASSERT_TRUE(rep.has_value()) << rep.error().Text();
      EXPECT_EQ(rep->ServerMessageType, 2);
      const std::string text = std::string(kTID) + " is locked, reason code: 1";
      EXPECT_EQ(rep->ServerMessageContent, Bytes(text.begin(), text.end()));
      EXPECT_TRUE(rep->Files.empty());
    }

    // A body that is not a LegacyMessage gets only the "error" header.
    auto bad = peers.Ask("message4.request", Bytes{5, 0, 0, 0, 1});
    // The body declares a BSON length of 5, which matches its size, but its last byte is 1 where a
    // BSON document ends with 0.
    ASSERT_TRUE(bad);
    EXPECT_NE(bad->GetHeader("error"), "");
    EXPECT_TRUE(bad->GetBody().empty());
  }
  // A handler records its duration after its reply has gone out: wait (bounded) for the last one.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Five requests were sent: two formats on each of two subjects make four, and the malformed body
  // is the fifth.
  while (metrics::MethodDuration().Value({"process_message"}) < observed + 5 &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The loop stops at five or more, so the equality also catches a request that was counted twice.
  EXPECT_EQ(metrics::MethodDuration().Value({"process_message"}), observed + 5);
  // Only the two subjects are subscribed, and no ping is answered.
  const auto infos = lines.Get("info");
  EXPECT_EQ(infos, (std::vector<std::string>{"subscription: message4.request", "subscription: message3.request"}));
}

TEST(LegacyApiApp, RequestWithoutAddressIsHandledWithEmptyAddress) {
  Peers peers;
  // State 1 with applet 0x0300 lets files through to the processor, unlike the states of the
  // refusal tests.
  peers.Set(1, 0x0300);
  App a = peers.MakeApp();
  Running run(a);
  const std::vector<bus::LegacyFile> files = {bus::LegacyFile{.Type = 2, .Data = {7, 7}}};
  auto r = peers.Ask("message3.request", *bus::Marshal(Message(3, files)), nullptr);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->GetHeader("error"), "");
  auto rep = bus::Unmarshal<bus::LegacyMessage>(r->GetBody());
  ASSERT_TRUE(rep.has_value());
  ASSERT_EQ(rep->Files.size(), 1u);
  // Type 2 went in and type 1 came back with the same bytes, so this is the processor's
  // acknowledgement and not the sent file returned.
  EXPECT_EQ(rep->Files[0], (bus::LegacyFile{.Type = 1, .Data = {7, 7}}));
  std::lock_guard l(peers.mu);
  // One entry shows that the single file was processed once; its empty text shows that a missing
  // header is passed on as an empty address.
  EXPECT_EQ(peers.processorAddrs, std::vector<std::string>{""});
}

// With the test server's fixed state (applet 0x0400) every message with files is refused.
TEST(LegacyApiApp, FixedTestStateRefusesFiles) {
  Peers peers;
  App a = peers.MakeApp();
  Running run(a);
  const std::vector<bus::LegacyFile> files = {bus::LegacyFile{.Type = 2, .Data = {1}}};
  auto r3 = peers.Ask("message3.request", *bus::Marshal(Message(3, files)));
  ASSERT_TRUE(r3);
  // The version is printed as four hex digits, so 0x0400 appears as "0400".
  EXPECT_EQ(r3->GetHeader("error"), std::string("applet version 0400 mismatch in DB for terminal id ") + kTID);
  auto r4 = peers.Ask("message4.request", *bus::Marshal(Message(4, files)));
  ASSERT_TRUE(r4);
  auto rep = bus::Unmarshal<bus::LegacyMessage>(r4->GetBody());
  ASSERT_TRUE(rep.has_value());
  // Format 4 carries this refusal inside a regular message, with type 127 and the handler's fixed
  // text.
  EXPECT_EQ(rep->ServerMessageType, 127);
  EXPECT_EQ(rep->ServerMessageContent, Bytes(handler::kUnknownStateText.begin(), handler::kUnknownStateText.end()));
}

// Metrics, validation and pings by address; a port taken between picking and binding shows as
// a warning line, and the test tries other ports.
TEST(LegacyApiApp, ServesMetricsValidationAndPings) {
  Peers peers;
  for (int attempt = 0; attempt < 3; ++attempt) {
    const std::string maddr = "127.0.0.1:" + std::to_string(testenv::FreePort());
    const std::string vaddr = "127.0.0.1:" + std::to_string(testenv::FreePort());
    // The two picks are independent and may coincide; such a round uses up one of the three
    // attempts.
    if (maddr == vaddr) continue;
    logtest::Lines lines(::orvane::common::lib::logger::InfoLevel);
    pubsub::Binds binds;
    App a = peers.MakeApp();
    a.Metrics = maddr;
    a.Validation = vaddr;
    a.Pingable = true;
    a.AllBinds = &binds;
    std::mutex mu;
    std::vector<std::string> pongBinds;
    (void)peers.buz->Subscribe("pong", [&](const pubsub::MessagePtr& m) {
      std::lock_guard l(mu);
      pongBinds = m->GetHeaders("binds");
    });
    Running run(a);
    EXPECT_EQ(binds, (pubsub::Binds{{"metrics", maddr}, {"validation", vaddr}}));
    (void)peers.buz->Message("ping")->Send();

    (void)peers.Ask("message4.request", *bus::Marshal(Message(4)));
    const auto port = [](const std::string& addr) { return std::stoi(addr.substr(addr.rfind(':') + 1)); };
    httplib::Client mc("127.0.0.1", port(maddr)), vc("127.0.0.1", port(vaddr));
    for (auto* c : {&mc, &vc}) {
      c->set_connection_timeout(1, 0);
      c->set_read_timeout(5, 0);
    }
    const std::string ping = R"({"jsonrpc":"2.0","method":"ValidationApi.Ping","params":{"Message":"x"},"id":1})";
    httplib::Result mres = mc.Get("/metrics");
    httplib::Result vres = vc.Post("/rpc/validation", ping, "application/json");
    bool clash = false;
    // The endpoints may not be listening yet, so failed fetches are repeated, with pauses of 10 ms
    // adding up to at most 5 s. Only the missing result is fetched again. Success is tested before
    // the log, so a warning ends the loop only while an endpoint is still unanswered.
    for (int i = 0; i < 500 && !clash; ++i) {
      if (!mres) mres = mc.Get("/metrics");
      if (!vres) vres = vc.Post("/rpc/validation", ping, "application/json");
      if (mres && vres) break;
      std::this_thread::sleep_for(10ms);
      clash = !lines.Get("warning").empty();
    }
    // Any warning logged by then is taken for a port clash, and the next round picks new ports.
    if (clash) continue;
    ASSERT_TRUE(mres && vres) << lines.Text();
    // The duration is recorded after the reply: fetch again (bounded) until it shows.
    const std::string timed = "method_process_duration_seconds_count{method=\"process_message\"} ";
    for (int i = 0; i < 500 && mres->body.find(timed) == std::string::npos; ++i) {
      std::this_thread::sleep_for(10ms);
      // A failed refetch keeps the last good page, so `mres` stays valid for the loop condition
      // and the checks below.
      if (auto again = mc.Get("/metrics")) mres = std::move(again);
    }
    EXPECT_EQ(mres->status, 200);
    EXPECT_NE(mres->body.find("method_process_duration_seconds_count{method=\"process_message\"} "), std::string::npos);
    EXPECT_EQ(vres->status, 200);
    // The ping sent the message "x"; the answer must hold a string that ends with a space and that
    // message.
    EXPECT_NE(vres->body.find(" x\""), std::string::npos) << vres->body;
    for (int i = 0; i < 500; ++i) {
      {
        // The lock is released before each sleep; otherwise the "pong" callback could not store
        // the binds being waited for.
        std::lock_guard l(mu);
        if (!pongBinds.empty()) break;
      }
      std::this_thread::sleep_for(10ms);
    }
    {
      std::lock_guard l(mu);
      // Each endpoint is announced as its name, "@" and its address, one header value per
      // endpoint.
      EXPECT_EQ(pongBinds, (std::vector<std::string>{"metrics@" + maddr, "validation@" + vaddr}));
    }
    const auto infos = lines.Get("info");
    // Each wanted line is searched for on its own, so other info lines and their order do not
    // matter here.
    for (const std::string& want : {"starting metrics api: " + maddr, "starting validation api: " + vaddr,
                                   std::string("subscription: ping")}) {
      EXPECT_NE(std::find(infos.begin(), infos.end(), want), infos.end()) << want << "\n" << lines.Text();
    }
    return;
  }
  // Reached only when every attempt ended in equal picks or a clash; a completed round returns
  // above.
  FAIL() << "no free ports could be bound";
}

}  // namespace
}  // namespace orvane::legacy_api::app
