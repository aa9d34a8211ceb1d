/*
 * Tests the service frame over a local bus: services run on threads of their own, requests go in
 * as bus messages, and the checks read replies, log lines, metrics and stored error reports. Echo
 * entry points show which subject was reached, and failing ones drive the refusal path. Running
 * starts the services and interrupts them at the end of its scope, so it must be declared after
 * what they use. Durations and reports may complete after the reply, so tests wait before reading
 * them. Metrics and interrupts are shared by the whole process, so counts are compared with a
 * value taken beforehand.
 */
#include "orvane/processor/frame/app.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <latch>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "orvane/common/lib/logger/logtest/lines.h"
#include "orvane/errors/app/app.h"
#include "orvane/common/lib/metrics/promtool_test.h"
#include "orvane/common/lib/testenv/component.h"
#include "orvane/common/lib/testenv/testenv.h"
#include "orvane/test-server/service/local_bus.h"

namespace orvane::processor::frame {
namespace {

using namespace std::chrono_literals;
namespace logger = ::orvane::common::lib::logger;
namespace logtest = ::orvane::common::lib::logger::logtest;
namespace testenv = ::orvane::common::lib::testenv;

// Entry points that answer which subject they serve: FileExt = the subject, SeqNum = the
// handler's client address, JsonContent = the request's terminal id.
std::shared_ptr<EntryPoints> EchoEntries(std::atomic<int>* calls = nullptr) {
  // The entry type follows the service's record kind, since Bind refuses the other kind. The
  // counter is captured as a raw pointer and must outlive the callbacks; it is atomic because they
  // run concurrently.
  auto e = std::make_shared<EntryPoints>();
  for (const auto& row : Subjects()) {
    const std::string subject(row.Subject);
    if (ServiceOf(row.Service).Records == Records::File) {
      EXPECT_TRUE(e->Bind(subject, FileEntry([subject, calls](const ProcessReceiptHandler& h,
                                                             const bus::ProcessFileRequest& req) {
        if (calls) ++*calls;
        bus::ProcessFileResponse r;
        r.FileExt = subject;
        r.SeqNum = h.clientTCPAddr;
        r.JsonContent.assign(req.TerminalID.begin(), req.TerminalID.end());
        return r;
      })));
    } else {
      EXPECT_TRUE(e->Bind(subject, LegacyEntry([subject, calls](const ProcessReceiptHandler& h,
                                                               const bus::ProcessLegacyFileRequest& req) {
        if (calls) ++*calls;
        bus::ProcessLegacyFileResponse r;
        r.FileExt = subject;
        r.SeqNum = h.clientTCPAddr;
        r.JsonContent.assign(req.TerminalID.begin(), req.TerminalID.end());
        return r;
      })));
    }
  }
  return e;
}

// Entry points that fail every file through the failure protocol.
std::shared_ptr<EntryPoints> FailingEntries() {
  auto e = std::make_shared<EntryPoints>();
  for (const auto& row : Subjects()) {
    // Cuts the eight characters of "process-"; a label shorter than that would make substr throw.
    const std::string metric(std::string(row.Method).substr(8));  // "process-full-receipt4" -> "full-receipt4"
    if (ServiceOf(row.Service).Records == Records::File) {
      (void)e->Bind(row.Subject, FileEntry([metric](const ProcessReceiptHandler& h, const bus::ProcessFileRequest& req) {
        // The handler supplies the client address that the collector tests look for in the report,
        // and metric turns up as the receipt_type label in the metrics test.
        FilePipeline p(h, req, metric);
        return p.Fail({"decode header fail", "error.receipt.full.decode.header"}, errors::Errorf("bad header"),
                      {{"terminalID", req.TerminalID}});
      }));
    } else {
      (void)e->Bind(row.Subject,
                    LegacyEntry([metric](const ProcessReceiptHandler& h, const bus::ProcessLegacyFileRequest& req) {
                      LegacyPipeline p(h, req, metric);
                      return p.Fail({"decode header fail", "error.zreport.decode.header"}, errors::Errorf("bad header"));
                    }));
    }
  }
  return e;
}

// Runs services until the test ends.
class Running {
 public:
  // Returns once the services wait for the interrupt, so a test can send at once. The App pointers
  // are not owned and must stay valid until the threads are joined.
  explicit Running(std::vector<App*> apps) {
    const int before = pubsub::Interrupts().Waiting();
    for (App* a : apps) {
      threads_.emplace_back([a, this] {
        auto r = a->Run();
        if (!r) failures_++;
      });
    }
    // Each running service adds one waiter: with 2 already waiting and 3 apps, the loop ends at 5.
    // A service that refuses to start never adds its own, so the wait gives up after 5000 sleeps
    // of 1 ms and Failures tells the rest.
    for (int i = 0; pubsub::Interrupts().Waiting() < before + static_cast<int>(apps.size()) && i < 5000; ++i) {
      std::this_thread::sleep_for(1ms);
    }
  }
  ~Running() {
    // Wakes every waiter of the process, not only these services, so anything else waiting on the
    // interrupt stops too. The join then keeps the threads from outliving failures_ and the Apps.
    pubsub::Interrupts().Notify();
    for (auto& t : threads_) t.join();
  }
  int Failures() const { return failures_; }

 private:
  std::vector<std::thread> threads_;
  // Atomic because the service threads write it while the test thread reads it.
  std::atomic<int> failures_{0};
};

bus::Bytes FileRequest(std::string tid) {
  bus::ProcessFileRequest req;
  req.TerminalID = std::move(tid);
  req.File = bus::File{};
  return *bus::Marshal(req);
}

bus::Bytes LegacyRequest(std::string tid) {
  bus::ProcessLegacyFileRequest req;
  req.TerminalID = std::move(tid);
  req.File = bus::LegacyFile{};
  return *bus::Marshal(req);
}

// The sum and count of the duration histogram under `method`, read from the exposition.
std::pair<double, double> Duration(std::string_view method) {
  // Goes through the rendered text, the same form a scraper sees. A series that is not there yet
  // counts as 0, so the first observation under a label still shows as a difference of 1.
  const std::string text = metrics::Registry::Default().Render();
  const std::string sel = "{method=\"" + std::string(method) + "\"} ";
  double sum = 0, count = 0;
  for (const auto& [suffix, out] : {std::pair<std::string, double*>{"_sum", &sum}, {"_count", &count}}) {
    // For "_sum" and process-zreport2 the key is
    // method_process_duration_seconds_sum{method="process-zreport2"} with the closing space, so
    // the number starts right after it and strtod stops at the line end.
    const std::string key = "method_process_duration_seconds" + suffix + sel;
    const auto at = text.find(key);
    if (at != std::string::npos) *out = std::strtod(text.c_str() + at + key.size(), nullptr);
  }
  return {sum, count};
}

// All services share one bus here, so a callback wired to the wrong row would answer with another
// subject's name.
TEST(ProcessorFrameApp, EverySubjectReachesItsRow) {
  auto b = test_server::service::NewLocalBus();
  std::atomic<int> calls{0};
  std::shared_ptr<const EntryPoints> entries = EchoEntries(&calls);
  // Sized up front: the pointers collected below would dangle if the vector grew.
  std::vector<App> apps(kServiceCount);
  std::vector<App*> ptrs;
  for (int i = 0; i < kServiceCount; ++i) {
    apps[i].Buz = b;
    // Even services run with tasks and odd ones without, so both ways of delivery are covered.
    apps[i].UseTasks = i % 2 == 0;
    apps[i].Service = static_cast<Service>(i);
    apps[i].Entries = entries;
    ptrs.push_back(&apps[i]);
  }
  Running run(ptrs);
  ASSERT_EQ(run.Failures(), 0);
  for (const auto& row : Subjects()) {
    const bool legacy = ServiceOf(row.Service).Records == Records::Legacy;
    auto m = b->Message(row.Subject);
    m->AddHeader("id", "req-1").AddHeader("client-tcp-addr", "127.0.0.1:5000");
    // The body must be the record kind of the row's service, as Callback decodes it by that kind.
    m->SetBody(legacy ? LegacyRequest("ZZ000000000000") : FileRequest("ZZ000000000000"));
    auto r = m->Call(10s);
    ASSERT_TRUE(r) << row.Subject << ": " << r.error().Text();
    EXPECT_TRUE((*r)->GetHeaders("error").empty()) << row.Subject;
    std::string ext, seq, tid;
    if (legacy) {
      auto resp = bus::Unmarshal<bus::ProcessLegacyFileResponse>((*r)->GetBody());
      ASSERT_TRUE(resp) << row.Subject;
      ext = resp->FileExt, seq = resp->SeqNum, tid.assign(resp->JsonContent.begin(), resp->JsonContent.end());
    } else {
      auto resp = bus::Unmarshal<bus::ProcessFileResponse>((*r)->GetBody());
      ASSERT_TRUE(resp) << row.Subject;
      ext = resp->FileExt, seq = resp->SeqNum, tid.assign(resp->JsonContent.begin(), resp->JsonContent.end());
    }
    EXPECT_EQ(ext, row.Subject) << "reached its own row";
    EXPECT_EQ(seq, "127.0.0.1:5000");
    EXPECT_EQ(tid, "ZZ000000000000");
  }
  // One request went to each row, so this also pins the number of subjects in the table.
  EXPECT_EQ(calls.load(), 37);

  // A request without "id" and "client-tcp-addr" still reaches the entry point.
  logtest::Lines log;
  auto m = b->Message("zreport.encrypted.2");
  m->SetBody(FileRequest("AB000000000001"));
  auto r = m->Call(10s);
  ASSERT_TRUE(r);
  auto resp = bus::Unmarshal<bus::ProcessFileResponse>((*r)->GetBody());
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->SeqNum, "");
  EXPECT_TRUE(log.Has("trace: request id: ")) << log.Text();
}

TEST(ProcessorFrameApp, UndecodableBodyAndUnencodableResponse) {
  auto b = test_server::service::NewLocalBus();
  std::atomic<int> calls{0};
  App a;
  a.Buz = b;
  a.Service = Service::ShortReceipt0;
  a.Entries = EchoEntries(&calls);
  const SubjectRow& row = SubjectsOf(Service::ShortReceipt0)[0];
  Running run({&a});
  // Other tests in this process may have observed the same label, so only the difference counts.
  const auto before = Duration(row.Method).second;
  // Three ways to break BSON: nothing at all, fewer bytes than the 4-byte length, and a document
  // whose length of 5 is right but whose last byte is 1 where the terminating 0 belongs.
  for (const bus::Bytes& body : {bus::Bytes{}, bus::Bytes{1, 2, 3}, bus::Bytes{5, 0, 0, 0, 1}}) {
    logtest::Lines log;
    auto m = b->Message(row.Subject);
    m->SetBody(body);
    auto r = m->Call(10s);
    ASSERT_TRUE(r);
    // Reads all values of the header, so a second "error" would show as a size of 2.
    const auto errs = (*r)->GetHeaders("error");
    ASSERT_EQ(errs.size(), 1u);
    EXPECT_FALSE(errs[0].empty());
    EXPECT_TRUE((*r)->GetBody().empty());
    // The detailed form of the decoding error follows its text.
    EXPECT_EQ(log.Count("warning: failed to unmarshal data: " + errs[0]), 1u) << log.Text();
  }
  EXPECT_EQ(calls.load(), 0) << "the entry point is not called";
  ASSERT_TRUE(b->Wait(10s)) << "the duration is observed after the reply: wait for the callbacks to end";
  EXPECT_EQ(Duration(row.Method).second, before + 3) << "observed on every way out";

  // Encoding the response fails: the "error" header, no body, the warn line.
  logtest::Lines log;
  // The copy shares the entry points with a, so its call lands in the same counter. It is never
  // Run: the subscription below invokes its Callback directly.
  App f = a;
  f.Service = Service::ZReport1;
  f.EncodeFault = [] { return errors::Errorf("bson: record too large to encode"); };
  // The extra subject is not in the table. Callback goes by the row it is given, not by the
  // message's subject, so the request is still served as ZReport1.
  auto sub = b->Subscribe("zreport.encrypted.1.direct",
                          [&](const pubsub::MessagePtr& in) { f.Callback(SubjectsOf(Service::ZReport1)[0], in); });
  ASSERT_TRUE(sub);
  auto direct = b->Message("zreport.encrypted.1.direct");
  direct->SetBody(FileRequest("ZZ000000000000"));
  auto r = direct->Call(10s);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->GetHeaders("error"), std::vector<std::string>{"bson: record too large to encode"});
  EXPECT_TRUE((*r)->GetBody().empty());
  EXPECT_EQ(log.Count("warning: failed to marshal data: bson: record too large to encode"), 1u) << log.Text();
  // The one call is from this last request: the entry point runs before its response is encoded,
  // while the three undecodable bodies never got that far.
  EXPECT_EQ(calls.load(), 1);
}

TEST(ProcessorFrameApp, DurationIsCutToWholeMilliseconds) {
  auto b = test_server::service::NewLocalBus();
  App a;
  a.Buz = b;
  a.Service = Service::ZReport2;
  a.Entries = EchoEntries();
  const SubjectRow& row = SubjectsOf(Service::ZReport2)[0];
  // The cases tell cutting from rounding: 900 us must give 0 and 1900 us must give 0.001, where
  // rounding would give 0.001 and 0.002. The last case, 45001 ms, keeps its odd millisecond on a
  // long time.
  for (const auto& [took, want] : {std::pair{900us, 0.0}, {1900us, 0.001}, {2999us, 0.002}, {45001ms, 45.001}}) {
    std::atomic<int> n{0};
    const auto t0 = std::chrono::steady_clock::time_point(100s);
    // Observe reads the clock twice: the first reading gives t0 and the later one t0 + took, so
    // the duration is exactly took. The counter belongs to this round, so the clock is set anew in
    // each.
    a.Clock = [&n, t0, took] { return n++ == 0 ? t0 : t0 + took; };
    const auto before = Duration(row.Method);
    auto m = b->Message(row.Subject);
    m->SetBody(FileRequest("ZZ000000000000"));
    // Called on this thread, so the duration is already observed on return and no wait is needed.
    a.Callback(row, m);
    const auto after = Duration(row.Method);
    EXPECT_EQ(after.second, before.second + 1);
    // The sum is a running double, so the difference is compared with a small tolerance.
    EXPECT_NEAR(after.first - before.first, want, 1e-9) << took.count() << " us";
  }
}

TEST(ProcessorFrameApp, PingOnlyWhenPingableExceptFullReceipt9) {
  for (const bool pingable : {false, true}) {
    for (const auto& svc : Services()) {
      // A fresh bus per service, so a "ping" can be answered only by the service under test.
      auto b = test_server::service::NewLocalBus();
      App a;
      a.Buz = b;
      a.Service = svc.Service;
      a.Pingable = pingable;
      a.Entries = EchoEntries();
      logtest::Lines log(logger::InfoLevel);
      {
        Running run({&a});
        // Send fails when nobody is subscribed to the subject, which is how a missing ping shows.
        const bool answers = b->Message("ping")->Send().has_value();
        EXPECT_EQ(answers, pingable || svc.Name == "full-receipt9") << svc.Name;
        std::vector<std::string> want;
        for (const auto& row : SubjectsOf(svc.Service)) want.push_back("subscription: " + std::string(row.Subject));
        // Ping is expected after the row's own subjects. The whole list is compared, so an extra
        // subscription or another order fails as well.
        if (pingable || svc.Name == "full-receipt9") want.push_back("subscription: ping");
        EXPECT_EQ(log.Get("info"), want) << svc.Name;
      }
      EXPECT_TRUE(b->Wait(10s));
    }
  }
}

TEST(ProcessorFrameApp, RefusesToStartHalfWired) {
  auto b = test_server::service::NewLocalBus();
  auto e = std::make_shared<EntryPoints>();
  const FileEntry stub = [](const ProcessReceiptHandler&, const bus::ProcessFileRequest&) {
    return bus::ProcessFileResponse{};
  };
  const LegacyEntry lstub = [](const ProcessReceiptHandler&, const bus::ProcessLegacyFileRequest&) {
    return bus::ProcessLegacyFileResponse{};
  };
  // Just two subjects of full-receipt8 are bound; receipt.plain.credit.8 is left out on purpose
  // and is the one the error must name.
  ASSERT_TRUE(e->Bind("receipt.encrypted.full.8", stub));
  ASSERT_TRUE(e->Bind("receipt.plain.advance.8", stub));
  // Binding mistakes are refused.
  EXPECT_FALSE(e->Bind("receipt.encrypted.full.8", stub)) << "twice";
  EXPECT_FALSE(e->Bind("receipt.encrypted.full.4", stub)) << "no such subject";
  EXPECT_FALSE(e->Bind("zreport.encrypted.0", stub)) << "zreport0 takes legacy requests";
  EXPECT_FALSE(e->Bind("zreport.encrypted.1", lstub)) << "zreport1 takes file requests";
  EXPECT_FALSE(e->Bind("zreport.encrypted.1", FileEntry())) << "empty";
  // The refused stub of the wrong kind left the subject free, so the right kind still binds.
  EXPECT_TRUE(e->Bind("zreport.encrypted.0", lstub));

  App a;
  a.Buz = b;
  a.Service = Service::FullReceipt8;
  a.Entries = e;
  auto r = a.Run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "service full-receipt8: subject receipt.plain.credit.8 has no entry point (HandleCreditReceipt)");
  EXPECT_FALSE(b->Message("receipt.encrypted.full.8")->Send()) << "nothing subscribed";
  App none;
  none.Buz = b;
  EXPECT_FALSE(none.Run()) << "no entry points at all";
  // Has complete entry points, so the absent bus is the only reason left to refuse.
  App nobus;
  nobus.Entries = EchoEntries();
  EXPECT_FALSE(nobus.Run());
  // The three accepted binds: receipt.encrypted.full.8, receipt.plain.advance.8 and
  // zreport.encrypted.0. Refused ones leave no trace.
  EXPECT_EQ(e->BoundRows().size(), 3u);
}

TEST(ProcessorFrameApp, ReplyAfterTheCallersTimeoutTouchesNothingFreed) {
  auto b = test_server::service::NewLocalBus();
  // Lives outside the inner block because the entry point still reads it after the App is gone.
  std::atomic<bool> release{false};
  {
    auto e = std::make_shared<EntryPoints>();
    for (const auto& row : SubjectsOf(Service::FullReceipt20)) {
      ASSERT_TRUE(e->Bind(row.Subject, FileEntry([&release](const ProcessReceiptHandler& h,
                                                            const bus::ProcessFileRequest& req) {
        // Holds the request until the test releases it; the bound of 10000 sleeps keeps a failed
        // test from hanging forever.
        for (int i = 0; !release && i < 10000; ++i) std::this_thread::sleep_for(1ms);
        FilePipeline p(h, req, "purchase-receipt20");
        return p.Fail({"decode header fail", "error.receipt.purchase.decode.header"}, errors::Errorf("late"));
      })));
    }
    auto a = std::make_unique<App>();
    a->Buz = b;
    a->UseTasks = true;
    a->Service = Service::FullReceipt20;
    // Moved, so the test keeps no share of its own: after the reset below, only what the callbacks
    // hold keeps the entry points alive.
    a->Entries = std::move(e);
    {
      Running run({a.get()});
      auto m = b->Message("receipt.encrypted.purchase.20");
      m->SetBody(FileRequest("ZZ000000000000"));
      // The entry point is still held at this time, so the call has to end by timeout.
      auto r = m->Call(20ms);
      ASSERT_FALSE(r);
      EXPECT_TRUE(test_server::service::IsSubjectError(r.error(), test_server::service::ErrCallTimeout));
    }
    a.reset();  // the App, its entry points and the caller's side are gone
  }
  // Only now does the entry point go on, building its failure response and replying to a caller
  // that has given up.
  release = true;
  // Both waits must finish before release and the bus leave scope, as the late callback uses them.
  EXPECT_TRUE(b->Wait(10s));
  EXPECT_TRUE(pubsub::ServiceTasks().Wait(10s));
}

// A refused file's report reaches the error collector, which stores it under the errors
// directory at the trace path the failure acknowledgement names.
TEST(ProcessorFrameApp, ReportsReachTheErrorCollectorAtTheirAckPath) {
  auto b = test_server::service::NewLocalBus();
  const testenv::TempDir tmp;
  ::orvane::errors::app::App collector;
  collector.Buz = b;
  collector.ErrorsDir = tmp.Path() + "/errors";
  collector.Subjects = {"error.>"};
  const int before = pubsub::Interrupts().Waiting();
  std::thread collecting([&collector] { collector.Run(); });
  // The collector must be waiting before Running takes its own count; otherwise the collector's
  // waiter could be mistaken for the service's and the request sent too early.
  for (int i = 0; pubsub::Interrupts().Waiting() <= before && i < 5000; ++i) std::this_thread::sleep_for(1ms);
  std::string path;
  {
    App a;
    a.Buz = b;
    a.Service = Service::FullReceipt7;
    a.UseTasks = true;
    a.Entries = FailingEntries();
    Running run({&a});  // its end interrupts the collector too
    auto m = b->Message("receipt.plain.lost.7");
    m->AddHeader("client-tcp-addr", "10.0.0.8:3000");
    m->SetBody(FileRequest("ZZ000000000000"));
    auto r = m->Call(10s);
    ASSERT_TRUE(r);
    EXPECT_TRUE((*r)->GetHeaders("error").empty()) << "a refused file is an ordinary reply";
    auto resp = bus::Unmarshal<bus::ProcessFileResponse>((*r)->GetBody());
    ASSERT_TRUE(resp && resp->AckFile);
    EXPECT_EQ(resp->Err, "bad header");
    EXPECT_EQ(resp->AckFile->Status, 2);
    // The acknowledgement's Header carries the report's path as bytes, relative to the errors
    // directory.
    path.assign(resp->AckFile->Header.begin(), resp->AckFile->Header.end());
    // Must come before the end of this block, whose interrupt stops the collector while a report
    // could still be on its way.
    ASSERT_TRUE(b->Wait(10s)) << "the report is delivered on a thread of its own";
  }
  // Joined only after Running's interrupt, without which the collector would not return. From here
  // on the stored files are complete.
  collecting.join();
  EXPECT_TRUE(path.ends_with("-10.0.0.8-ZZ000000000000-error.txt")) << path;
  // The path is appended to the errors directory, so it must be relative and must not climb out of
  // it.
  EXPECT_FALSE(path.starts_with("/"));
  EXPECT_EQ(path.find(".."), std::string::npos);
  std::ifstream stored(collector.ErrorsDir + "/" + path);
  ASSERT_TRUE(stored.good()) << "no report at " << path;
  std::stringstream text;
  text << stored.rdbuf();
  EXPECT_TRUE(text.str().starts_with("CLIENT-TCP-ADDRESS: 10.0.0.8:3000\nERROR: bad header\n\n\n")) << text.str();
}

// Many files of one drive refused at the same moment: every failure acknowledgement names a path
// of its own, and the collector stores each report there; none is dropped or replaced.
TEST(ProcessorFrameApp, ConcurrentReportsEachKeepTheirOwnFile) {
  constexpr int kFiles = 64;
  auto b = test_server::service::NewLocalBus();
  const testenv::TempDir tmp;
  ::orvane::errors::app::App collector;
  collector.Buz = b;
  collector.ErrorsDir = tmp.Path() + "/errors";
  collector.Subjects = {"error.>"};
  // The counter belongs to the process, so the test checks that it did not move rather than that
  // it is zero.
  const double collisions = ::orvane::errors::app::CollisionCount().Value({});
  const int before = pubsub::Interrupts().Waiting();
  std::thread collecting([&collector] { collector.Run(); });
  for (int i = 0; pubsub::Interrupts().Waiting() <= before && i < 5000; ++i) std::this_thread::sleep_for(1ms);
  // One slot per thread, allocated beforehand, so the threads write without a lock.
  std::vector<std::string> paths(kFiles);
  {
    App a;
    a.Buz = b;
    a.Service = Service::FullReceipt7;
    a.UseTasks = true;
    a.Entries = FailingEntries();
    Running run({&a});
    // Each thread prepares its message first and then waits here for the other 63, so the calls go
    // out as close together as possible.
    std::latch start(kFiles);
    std::vector<std::thread> devices;
    for (int i = 0; i < kFiles; ++i) {
      devices.emplace_back([&, i] {
        auto m = b->Message("receipt.plain.lost.7");
        m->AddHeader("client-tcp-addr", "10.0.0.8:" + std::to_string(3000 + i));  // the port tells them apart
        // Same terminal and same address for all, so these parts of the path cannot tell the
        // reports apart.
        m->SetBody(FileRequest("ZZ000000000000"));
        start.arrive_and_wait();
        auto r = m->Call(30s);
        // A failed call leaves its path empty, and the check of the stored report fails for that
        // index after the join.
        if (!r) return;
        auto resp = bus::Unmarshal<bus::ProcessFileResponse>((*r)->GetBody());
        if (resp && resp->AckFile) paths[i].assign(resp->AckFile->Header.begin(), resp->AckFile->Header.end());
      });
    }
    for (auto& d : devices) d.join();
    ASSERT_TRUE(b->Wait(10s));
  }
  collecting.join();
  // A set drops duplicates, so 64 entries mean that no two acknowledgements named the same path.
  EXPECT_EQ(std::set<std::string>(paths.begin(), paths.end()).size(), static_cast<std::size_t>(kFiles));
  for (int i = 0; i < kFiles; ++i) {
    std::ifstream stored(collector.ErrorsDir + "/" + paths[i]);
    ASSERT_TRUE(stored.good()) << "no report at " << paths[i];
    std::stringstream text;
    text << stored.rdbuf();
    EXPECT_TRUE(text.str().starts_with("CLIENT-TCP-ADDRESS: 10.0.0.8:" + std::to_string(3000 + i) + "\n"))
        << paths[i] << " holds another file's report: " << text.str().substr(0, 60);
  }
  std::size_t files = 0;
  // Adds 1 for a regular file and 0 for a directory. Exactly 64 files means that nothing was
  // stored beyond the acknowledged reports.
  for (const auto& e : std::filesystem::recursive_directory_iterator(collector.ErrorsDir)) files += e.is_regular_file();
  EXPECT_EQ(files, static_cast<std::size_t>(kFiles));
  EXPECT_EQ(::orvane::errors::app::CollisionCount().Value({}), collisions);
}

TEST(ProcessorFrameApp, OneEndpointShowsEveryServicesFailures) {
  auto b = test_server::service::NewLocalBus();
  std::shared_ptr<const EntryPoints> e = FailingEntries();
  const std::string addr = "127.0.0.1:" + std::to_string(testenv::FreePort());
  pubsub::Binds binds;
  App first;
  first.Buz = b;
  first.Service = Service::FullReceipt10;
  first.Entries = e;
  first.Metrics = addr;
  first.AllBinds = &binds;
  // Copies the bus and entry points, then drops the metrics address, so only the first service
  // opens the endpoint and writes binds.
  App second = first;
  second.Service = Service::ZReport2;
  second.Metrics.clear();
  second.AllBinds = nullptr;
  Running run({&first, &second});
  // Readable without a lock because Running returned after the services had started, and binds are
  // written before subscribing.
  EXPECT_EQ(binds.at("metrics"), addr);
  for (const char* subject : {"receipt.encrypted.full.10", "zreport.encrypted.2"}) {
    auto m = b->Message(subject);
    m->SetBody(FileRequest("ZZ000000000000"));
    m->AddHeader("client-tcp-addr", "127.0.0.1:1");
    ASSERT_TRUE(m->Call(10s));
  }
  httplib::Client cli("127.0.0.1", std::stoi(addr.substr(addr.rfind(':') + 1)));
  cli.set_connection_timeout(1, 0);
  cli.set_read_timeout(5, 0);
  // A handler records its duration after its reply: fetch again (bounded) until the last shows.
  std::optional<std::string> got;
  // The subject called last, so its duration is the one most likely to be missing from an early
  // fetch.
  const std::string last = "method_process_duration_seconds_count{method=\"process-zreport2\"}";
  for (int i = 0; i < 500 && (!got || got->find(last) == std::string::npos); ++i) {
    if (auto res = cli.Get("/metrics"); res && res->status == 200) got = res->body;
    if (!got || got->find(last) == std::string::npos) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(got) << "the metrics endpoint did not answer";
  const std::string& body = *got;
  EXPECT_NE(body.find("# HELP receipt_process_error_count Receipt process error count\n"), std::string::npos);
  for (const char* type : {"full-receipt10", "zreport2"}) {
    // Only the presence of the series is checked, not its value, since earlier tests in the
    // process may have counted failures too.
    const std::string series = std::string("receipt_process_error_count{receipt_type=\"") + type +
                               "\",fail_type=\"decode header fail\",proto_ver=\"0\"} ";
    EXPECT_NE(body.find(series), std::string::npos) << series << "\n" << body;
  }
  EXPECT_NE(body.find("method_process_duration_seconds_count{method=\"process-zreport2\"}"), std::string::npos);

  namespace promtool = ::orvane::common::lib::metrics::testing;
  const std::string tool = promtool::Promtool();
  if (tool.empty()) ORV_MISSING_COMPONENT() << "promtool not found (scripts/setup.d/promtool.sh fetches it)";
  const auto c = promtool::Check(tool, body);
  // First that the tool ran at all, then that its verdict on the page is empty, meaning no
  // complaint.
  ASSERT_TRUE(c) << "promtool did not run";
  EXPECT_EQ(promtool::Verdict(*c), "") << body;
}

}  // namespace
}  // namespace orvane::processor::frame
