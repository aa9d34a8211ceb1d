/*
 * Runs the state service on a local bus and talks to it as a client would: state questions, a
 * flush, a ping and an HTTP fetch of the metrics. Replies come back through `Call`, but flushes,
 * pongs and durations arrive without one, so the tests poll for them with a bounded number of
 * short sleeps. Each test builds its own bus and app, while the metric families are shared by the
 * whole process.
 */
#include "orvane/fm/app/app.h"

#include <gtest/gtest.h>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "orvane/bus/bus/records.h"
#include "orvane/common/lib/logger/logtest/lines.h"
#include "orvane/common/lib/metrics/metrics.h"
#include "orvane/common/lib/testenv/testenv.h"
#include "orvane/test-server/service/key_service.h"
#include "orvane/test-server/service/local_bus.h"
#include "orvane/test-server/service/running_test.h"

namespace orvane::fm::app {
namespace {

using namespace std::chrono_literals;
namespace errors = ::orvane::common::lib::errors;

// A store that fails every question and counts flushes.
struct FailingStore : handler::FMStateHandler {
  std::atomic<int> flushes{0};
  std::string flushed;
  void HandleStateFlush(std::string_view tid) override {
    // The text is stored before the atomic counter goes up, so a test that has seen the new count
    // can read `flushed` without a race.
    flushed = tid;
    ++flushes;
  }
  errors::Result<bus::bus::FiscalDriveStateInfo> HandleStateInfo(std::string_view) override {
    // This text has to reach the caller unchanged in the "error" header.
    return errors::Errorf("store down");
  }
};

using Running = test_server::service::testing::Running<App>;

TEST(FmAppService, AnswersFixedStateForAnyTerminal) {
  auto b = test_server::service::NewLocalBus();
  App a;
  a.Buz = b;
  a.UseTasks = true;
  a.FMStateHandler = std::make_shared<test_server::service::FmStateHandler>();
  Running run(a);
  // Other tests in this process may already have added to the family, so only the growth by two is
  // checked.
  const double before = common::lib::metrics::MethodDuration().Value({"fm_info_state"});
  for (const char* tid : {"AB000000000001", "ZZ999999999999"}) {
    auto r = b->Message(std::string("fm.info.state.") + tid)->AddHeader("id", "x").Call(5s);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ((*r)->GetHeader("error"), "");
    auto s = bus::bus::Unmarshal<bus::bus::FiscalDriveStateInfo>((*r)->GetBody());
    ASSERT_TRUE(s) << s.error().Text();
    // Compared with a direct call to a fresh handler, which shows that the trip through BSON and
    // the bus loses nothing.
    EXPECT_EQ(*s, *test_server::service::FmStateHandler().HandleStateInfo(tid));
    EXPECT_EQ(s->State, 1);
    EXPECT_EQ(s->PublicKey.size(), 128u);
  }
  // The duration is observed after the answer is sent: wait for it (bounded).
  for (int i = 0; common::lib::metrics::MethodDuration().Value({"fm_info_state"}) < before + 2 && i < 5000; ++i)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(common::lib::metrics::MethodDuration().Value({"fm_info_state"}), before + 2);
  std::atomic<int> pongs{0};
  // Subscribed before the ping goes out; otherwise the pong could pass with nobody listening.
  auto sub = b->Subscribe("pong", [&](const pubsub::MessagePtr&) { ++pongs; });
  ASSERT_TRUE(sub);
  ASSERT_TRUE(b->Message("ping")->Send());
  for (int i = 0; pongs == 0 && i < 5000; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(pongs.load(), 1) << "pings are answered without Pingable";
  (void)(*sub)->Unsubscribe();
}

TEST(FmAppService, StoreFailureAndFlush) {
  auto b = test_server::service::NewLocalBus();
  auto store = std::make_shared<FailingStore>();
  App a;
  a.Buz = b;
  a.FMStateHandler = store;
  Running run(a);
  auto r = b->Message("fm.info.state.AB000000000001")->Call(5s);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ((*r)->GetHeader("error"), "store down");
  // On failure the error travels in the header alone, with no half-filled record beside it.
  EXPECT_TRUE((*r)->GetBody().empty());
  // `Send`, not `Call`: a flush is never answered, so the store's counter is the only sign that it
  // arrived.
  ASSERT_TRUE(b->Message("fm.flush.state.AB000000000002")->Send());
  for (int i = 0; store->flushes == 0 && i < 5000; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(store->flushes.load(), 1);
  EXPECT_EQ(store->flushed, "AB000000000002");
}

// With a metrics address the service serves "/metrics" on it and still answers state questions;
// the endpoint shows the service's own duration series. A port taken by someone else between
// picking and binding shows as the warning line, and the test tries another.
TEST(FmAppService, ServesMetricsEndpoint) {
  auto b = test_server::service::NewLocalBus();
  for (int attempt = 0; attempt < 3; ++attempt) {
    const std::string addr = "127.0.0.1:" + std::to_string(common::lib::testenv::FreePort());
    // `lines` and `binds` are declared before `run`, so they are destroyed after it and are still
    // there while the service stops.
    common::lib::logger::logtest::Lines lines(common::lib::logger::InfoLevel);
    pubsub::Binds binds;
    App a;
    a.Buz = b;
    a.UseTasks = true;
    a.Metrics = addr;
    a.AllBinds = &binds;
    a.FMStateHandler = std::make_shared<test_server::service::FmStateHandler>();
    Running run(a);

    auto r = b->Message("fm.info.state.AB000000000001")->Call(5s);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ((*r)->GetHeader("error"), "");
    EXPECT_FALSE((*r)->GetBody().empty());

    // The port is what follows the last colon.
    httplib::Client cli("127.0.0.1", std::stoi(addr.substr(addr.rfind(':') + 1)));
    cli.set_connection_timeout(1, 0);
    cli.set_read_timeout(5, 0);
    httplib::Result res = cli.Get("/metrics");
    bool clash = false;
    // The endpoint may open later than the bus subscription, so the fetch is repeated with 10 ms
    // pauses until it answers or a warning is logged.
    for (int i = 0; i < 500 && !res && !clash; ++i) {
      std::this_thread::sleep_for(10ms);
      res = cli.Get("/metrics");
      clash = !lines.Get("warning").empty();
    }
    // A warning counts as a lost port only if the fetch failed as well; `continue` then tears down
    // this service before the next port is tried.
    if (clash && !res) continue;
    ASSERT_TRUE(res) << lines.Text();
    // The duration is recorded after the reply: fetch again (bounded) until it shows.
    const std::string timed = "method_process_duration_seconds_count{method=\"fm_info_state\"} ";
    for (int i = 0; i < 500 && res->body.find(timed) == std::string::npos; ++i) {
      std::this_thread::sleep_for(10ms);
      // A failed fetch keeps the previous response, so `res` stays valid for the loop condition
      // and the checks below.
      if (auto again = cli.Get("/metrics")) res = std::move(again);
    }
    EXPECT_EQ(res->status, 200);
    EXPECT_NE(res->body.find(timed), std::string::npos)
        << res->body;
    EXPECT_EQ(binds["metrics"], addr);
    const auto infos = lines.Get("info");
    EXPECT_NE(std::find(infos.begin(), infos.end(), "starting metrics api: " + addr), infos.end()) << lines.Text();
    // Leaves at the first port that worked; the failure below is reached only after three clashes.
    return;
  }
  FAIL() << "no free port could be bound";
}

}  // namespace
}  // namespace orvane::fm::app
