#include "orvane/api/app/app.h"

#include <gtest/gtest.h>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "orvane/api/handler/routing.h"
#include "orvane/bus/bus/reqrep.h"
#include "orvane/common/lib/logger/logtest/lines.h"
#include "orvane/common/lib/metrics/metrics.h"
#include "orvane/common/lib/metrics/promtool_test.h"
#include "orvane/common/lib/testenv/component.h"
#include "orvane/common/lib/testenv/testenv.h"
#include "orvane/common/lib/testkeys/testkeys.h"
#include "orvane/test-server/service/key_service.h"
#include "orvane/test-server/service/local_bus.h"
#include "orvane/test-server/service/running_test.h"

namespace orvane::api::app {
namespace {

using namespace std::chrono_literals;
namespace bus = ::orvane::bus::bus;
namespace errors = ::orvane::common::lib::errors;
namespace metrics = ::orvane::common::lib::metrics;
namespace service = ::orvane::test_server::service;
namespace testenv = ::orvane::common::lib::testenv;
namespace logtest = ::orvane::common::lib::logger::logtest;
namespace testkeys = ::orvane::common::lib::testkeys;
using Bytes = std::vector<std::uint8_t>;
using Running = service::testing::Running<App>;

constexpr const char* kTid = "AB000000000001";
constexpr const char* kAddr = "10.0.0.5:40000";

std::string Hex(std::span<const std::uint8_t> b) {
  static constexpr char d[] = "0123456789abcdef";
  std::string s;
  // The high half of the byte goes first: 0xAF gives d[10] and d[15], "af".
  for (auto c : b) s += {d[c >> 4], d[c & 15]};
  return s;
}

// The API service's peers on an in-process bus: the state service, the version-20 purchase
// processor (accepting every file, as the processors answer) and the file saver.
struct Peers {
  std::shared_ptr<pubsub::Bus> b = service::NewLocalBus();
  // Handed out afresh for each state request, so a test steers the service by changing it. No
  // mutex guards it: change it only while no request is under way.
  bus::FiscalDriveStateInfo state{.State = 1, .PublicKey = Hex(testkeys::DrivePublicKey), .KeyType = 9,
                                  .ServerKeyID = "0000", .AppletVersion = 0x0400, .Policy = {}};
  // Guards `processed` and `ids`, which bus threads fill while the test thread reads them.
  std::mutex mu;
  std::vector<bus::ProcessFileRequest> processed;
  std::vector<std::string> ids;  // "id" of the processor requests
  std::vector<pubsub::SubscriptionPtr> subs;

  Peers() {
    // The wildcard lets one handler answer for whichever drive is asked about. The handlers
    // capture `this`, so a `Peers` must stay where it was built.
    Sub("fm.info.state.*", [this](const pubsub::MessagePtr& m) {
      bus::Answer<bus::NoBody, bus::FiscalDriveStateInfo>(
          *b, m, [this](const bus::NoBody&) -> errors::Result<bus::FiscalDriveStateInfo> { return state; });
    });
    Sub("receipt.encrypted.purchase.20", [this](const pubsub::MessagePtr& m) {
      {
        // This lock ends with its block, before `Answer`, because the callback below locks the
        // same non-recursive mutex.
        std::lock_guard l(mu);
        ids.push_back(m->GetHeader("id"));
      }
      bus::Answer<bus::ProcessFileRequest, bus::ProcessFileResponse>(
          *b, m, [this](const bus::ProcessFileRequest& r) -> errors::Result<bus::ProcessFileResponse> {
            std::lock_guard l(mu);
            processed.push_back(r);
            // `JsonContentSize` is the length of the two-byte content "{}". Status 0 is what the
            // service's reply then shows as a default `AckFile`.
            return bus::ProcessFileResponse{.FileExt = "ef1", .SeqNum = "1", .JsonContent = {'{', '}'},
                                            .JsonContentSize = 2, .AckFile = bus::AckFile{.Status = 0}};
          });
    });
    Sub("sender.file.save", [this](const pubsub::MessagePtr& m) {
      bus::Answer<bus::SaveFilesRequest, bus::SavedFilePathsResponse>(
          *b, m, [](const bus::SaveFilesRequest&) -> errors::Result<bus::SavedFilePathsResponse> {
            return bus::SavedFilePathsResponse{.JsonFilePath = "a.json", .EncryptedFilePath = "a"};
          });
    });
  }
  ~Peers() {
    // Unsubscribes in the destructor's body, while the mutex and vectors the handlers use still
    // exist.
    for (auto& s : subs) (void)s->Unsubscribe();
  }
  void Sub(const std::string& subject, pubsub::Handler h) {
    auto s = b->Subscribe(subject, std::move(h));
    // Kept out of the constructor because a fatal assertion returns from its function, which gtest
    // allows only where that function returns void. On failure only this subscription is given up.
    ASSERT_TRUE(s);
    subs.push_back(*s);
  }

  App Service() {
    App a;
    // The app shares this object's bus, so `Peers` has to be declared before the app and its
    // `Running`. No metrics or validation address is set, so by default no port is opened.
    a.Buz = b;
    a.MessageProcessDeadline = 10s;
    a.UseTasks = true;
    a.KeyService = std::make_shared<service::KeyService>();
    return a;
  }

  // A device request on `subject` as the gateway sends it.
  errors::Result<pubsub::MessagePtr> Send(const std::string& subject, const Bytes& body, const std::string& id = "id-1") {
    // The reply is awaited for up to ten seconds; a timeout comes back as an error result for the
    // caller to assert on.
    auto m = b->Message(subject);
    m->AddHeader("client-tcp-addr", kAddr).AddHeader("id", id).SetBody(body);
    return m->Call(10s);
  }
};

bus::Request Purchase(std::uint8_t version) {
  // Two versions meet here: the outer one is the message format, while the file's 20 leads to the
  // subject "receipt.encrypted.purchase.20".
  return bus::Request{
      .Version = version,
      .TerminalID = kTid,
      .Files = {bus::File{.Type = bus::FileType::FullReceipt, .Version = 20, .TlvEncodedFile = {1}}},
  };
}

// Formats 6 and 5 are served alike; the format reaches the processors and the "proto" label.
TEST(ApiApp, ServesFormatsSixAndFive) {
  Peers p;
  App a = p.Service();
  Running run(a);
  for (const auto& [subject, version] : {std::pair{"message6.request", 6}, std::pair{"message5.request", 5}}) {
    SCOPED_TRACE(subject);
    // Read before the request so that the checks below test an increase of one, whatever earlier
    // tests have counted.
    const double proto = handler::RequestAppletVersionCount().Value({"0400", std::to_string(version)});
    const double durations = metrics::MethodDuration().Value({"process_message"});
    // The subject doubles as the request id, so each pass has its own and `ids.back()` shows that
    // this very request reached the processor.
    auto reply = p.Send(subject, *bus::Marshal(Purchase(static_cast<std::uint8_t>(version))), subject);
    ASSERT_TRUE(reply) << reply.error().Text();
    EXPECT_TRUE((*reply)->GetHeaders("error").empty());
    auto r = bus::Unmarshal<bus::Response>((*reply)->GetBody());
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(*r, (bus::Response{.StatusInfo = bus::StatusInfo{}, .AckFiles = {bus::AckFile{}}}));
    {
      std::lock_guard l(p.mu);
      ASSERT_FALSE(p.processed.empty());
      EXPECT_EQ(p.processed.back().ProtoVersion, version);
      EXPECT_EQ(p.ids.back(), subject) << "the request's id goes on to the processor";
    }
    EXPECT_EQ(handler::RequestAppletVersionCount().Value({"0400", std::to_string(version)}), proto + 1);
    // Observed once the reply has gone, so after the requester may already have it.
    for (int i = 0; metrics::MethodDuration().Value({"process_message"}) < durations + 1 && i < 5000; ++i) {
      std::this_thread::sleep_for(1ms);
    }
    // Equality, not a lower bound: the wait above stops at the first increase, and a second
    // observation already made would show here.
    EXPECT_EQ(metrics::MethodDuration().Value({"process_message"}), durations + 1);
  }
}

// Exactly one reply per request: the Response, or only the failure's "error" header.
TEST(ApiApp, EveryRequestIsAnswered) {
  Peers p;
  App a = p.Service();
  Running run(a);
  {
    logtest::Lines lines(common::lib::logger::WarnLevel);
    // Three bytes cannot be a BSON document, which needs four for its length and one for its end,
    // so decoding fails before any peer is asked.
    auto reply = p.Send("message6.request", Bytes{1, 2, 3});
    ASSERT_TRUE(reply) << reply.error().Text();
    ASSERT_EQ((*reply)->GetHeaders("error").size(), 1u);
    EXPECT_FALSE((*reply)->GetHeader("error").empty());
    EXPECT_TRUE((*reply)->GetBody().empty());
    EXPECT_EQ(lines.Count("warning: failed to unmarshal data: "), 1u) << lines.Text();
  }
  {
    // A refused drive is still an answered request: the refusal travels as a status code inside
    // the `Response`, and no error header is set.
    p.state.State = 3;
    p.state.AppletVersion = 0x0300;
    auto reply = p.Send("message6.request", *bus::Marshal(Purchase(6)));
    ASSERT_TRUE(reply) << reply.error().Text();
    EXPECT_TRUE((*reply)->GetHeaders("error").empty());
    auto r = bus::Unmarshal<bus::Response>((*reply)->GetBody());
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->StatusInfo->StatusCode, 10);
  }
  {
    p.state.PublicKey = "not hex";  // the key service fails: Handle fails
    // Puts back the version that the previous case lowered, so that this request gets as far as
    // the key service.
    p.state.AppletVersion = 0x0400;
    auto reply = p.Send("message5.request", *bus::Marshal(Purchase(5)));
    ASSERT_TRUE(reply) << reply.error().Text();
    EXPECT_EQ((*reply)->GetHeaders("error").size(), 1u);
    // The root reason of the key service's failure.
    const auto want = service::KeyService().GenerateDHKey("not hex", "0000");
    ASSERT_FALSE(want);
    EXPECT_EQ((*reply)->GetHeader("error"), want.error().Text());
    EXPECT_TRUE((*reply)->GetBody().empty());
  }
}

// With FMStateManage the lock table's hook replaces the given one: a pending lock is handed to
// the drive's next sync-state answer and then dropped.
TEST(ApiApp, LockTableTakesTheHooksPlace) {
  Peers p;
  App a = p.Service();
  a.FMStateManage = true;
  // Atomic because the hook, if it were called, would run on a bus thread.
  std::atomic<int> given{0};
  a.SyncStateHandler = [&](handler::SyncStateInfo s) {
    ++given;
    return s;
  };
  Running run(a);
  ASSERT_TRUE(a.FMStateHandler);
  // A plain send has no reply to wait for, so the next line polls until the table holds the
  // change. The subject's last part names the drive.
  ASSERT_TRUE(p.b->Message(std::string("fm.state.set.lock.") + kTid)->Send());
  for (int i = 0; a.FMStateHandler->States().empty() && i < 5000; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(a.FMStateHandler->States().size(), 1u);

  // `Bytes(8, 1)` with parentheses is eight bytes of value 1; with braces it would be the two
  // bytes 8 and 1.
  const bus::Request sync{.Version = 6, .TerminalID = kTid,
                          .Files = {bus::File{.Type = bus::FileType::SyncState, .Version = 1, .Header = Bytes(8, 1)}}};
  auto reply = p.Send("message6.request", *bus::Marshal(sync));
  ASSERT_TRUE(reply) << reply.error().Text();
  auto r = bus::Unmarshal<bus::Response>((*reply)->GetBody());
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->AckFiles.size(), 1u);
  EXPECT_EQ(r->AckFiles[0].Body.size(), 64u);
  // Zero shows that the given hook was replaced and not called in a chain with the table's.
  EXPECT_EQ(given.load(), 0);
  for (int i = 0; !a.FMStateHandler->States().empty() && i < 5000; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(a.FMStateHandler->States().empty()) << "the change went with the answer";
}

// With metrics and validation addresses and Pingable: /metrics shows the API's metrics and passes
// promtool, the validation route answers, and a pong carries both binds. A port taken by someone
// else between picking and binding shows as a warning, and the test tries others.
TEST(ApiApp, MetricsValidationAndPings) {
  const std::string promtool = metrics::testing::Promtool();
  if (promtool.empty()) ORV_MISSING_COMPONENT() << "promtool not found (scripts/setup.d/promtool.sh fetches it)";
  Peers p;
  for (int attempt = 0; attempt < 3; ++attempt) {
    const std::string maddr = "127.0.0.1:" + std::to_string(testenv::FreePort());
    const std::string vaddr = "127.0.0.1:" + std::to_string(testenv::FreePort());
    logtest::Lines lines(common::lib::logger::InfoLevel);
    // Declared before the app and `run`, as is `lines`, so that both outlive the service that
    // writes to them.
    pubsub::Binds binds;
    App a = p.Service();
    a.Metrics = maddr;
    a.Validation = vaddr;
    a.Pingable = true;
    a.AllBinds = &binds;
    Running run(a);
    // Sent first so that the labelled series looked for below exist: a label set appears in the
    // metrics only once it has been used.
    ASSERT_TRUE(p.Send("message6.request", *bus::Marshal(Purchase(6))));

    const auto port = [](const std::string& addr) { return std::stoi(addr.substr(addr.rfind(':') + 1)); };
    httplib::Client mc("127.0.0.1", port(maddr));
    httplib::Client vc("127.0.0.1", port(vaddr));
    for (auto* c : {&mc, &vc}) {
      c->set_connection_timeout(1, 0);
      c->set_read_timeout(5, 0);
    }
    const std::string ping = R"({"jsonrpc":"2.0","method":"ValidationApi.Ping","params":[{"Message":"hi"}],"id":1})";
    httplib::Result mres = mc.Get("/metrics");
    httplib::Result vres = vc.Post("/rpc/validation", ping, "application/json");
    bool clash = false;
    // The servers start on threads of their own, so early connections may fail. Each missing
    // answer is fetched again, with up to 500 pauses of 10 ms, unless a warning suggests a taken
    // port.
    for (int i = 0; i < 500 && (!mres || !vres) && !clash; ++i) {
      std::this_thread::sleep_for(10ms);
      if (!mres) mres = mc.Get("/metrics");
      if (!vres) vres = vc.Post("/rpc/validation", ping, "application/json");
      clash = !lines.Get("warning").empty();
    }
    // Only a warning together with a missing answer earns another attempt. Without a warning, a
    // missing answer fails the assertions that follow.
    if (clash && (!mres || !vres)) continue;
    ASSERT_TRUE(mres) << lines.Text();
    ASSERT_TRUE(vres) << lines.Text();

    // The message's duration is recorded once its handler has finished: fetch again (bounded)
    // until it shows.
    const std::string done = "method_process_duration_seconds_count{method=\"process_message\"} ";
    for (int i = 0; i < 500 && mres && mres->body.find(done) == std::string::npos; ++i) {
      std::this_thread::sleep_for(10ms);
      // A failed fetch keeps the last good body, so `mres` stays valid for the checks below.
      if (auto again = mc.Get("/metrics")) mres = std::move(again);
    }
    EXPECT_EQ(mres->status, 200);
    // Each text ends in the space before the sample's value, so it matches the full label set with
    // any number after it.
    for (const char* want : {"request_files_count{type=\"receipt\"} ", "request_subject_count{subject=\"receipt.encrypted.purchase.20\"} ",
                             "method_process_duration_seconds_count{method=\"process_message\"} "}) {
      EXPECT_NE(mres->body.find(want), std::string::npos) << want;
    }
    const auto checked = metrics::testing::Check(promtool, mres->body);
    ASSERT_TRUE(checked) << "promtool did not run";
    EXPECT_EQ(metrics::testing::Verdict(*checked), "") << mres->body;

    EXPECT_EQ(vres->status, 200);
    EXPECT_NE(vres->body.find(" hi\""), std::string::npos) << vres->body;
    EXPECT_NE(vres->body.find("\"id\":1"), std::string::npos) << vres->body;

    std::mutex mu;
    std::vector<std::string> pongBinds;
    std::atomic<bool> pong{false};
    // Subscribed before the ping is sent, since the pong comes as a message on its own subject and
    // would otherwise be missed.
    auto sub = p.b->Subscribe("pong", [&](const pubsub::MessagePtr& m) {
      std::lock_guard l(mu);
      pongBinds = m->GetHeaders("binds");
      pong = true;
    });
    ASSERT_TRUE(sub);
    ASSERT_TRUE(p.b->Message("ping")->Send());
    for (int i = 0; !pong && i < 5000; ++i) std::this_thread::sleep_for(1ms);
    (void)(*sub)->Unsubscribe();
    // Still needed after unsubscribing: the handler sets `pong` while holding the mutex and may
    // not have let go of it yet.
    std::lock_guard l(mu);
    // Compared as sets, so the order of the headers does not matter; each entry is the bind's
    // name, "@" and its address.
    EXPECT_EQ(std::set<std::string>(pongBinds.begin(), pongBinds.end()),
              (std::set<std::string>{"metrics@" + maddr, "validation@" + vaddr}));
    EXPECT_EQ(binds, (pubsub::Binds{{"metrics", maddr}, {"validation", vaddr}}));
    return;
  }
  // Reached only when all three attempts ended in a clash, as a completed attempt returns from
  // inside the loop.
  FAIL() << "no free ports could be bound";
}

}  // namespace
}  // namespace orvane::api::app
