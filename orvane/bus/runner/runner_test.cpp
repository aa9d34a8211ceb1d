#include "orvane/bus/runner/runner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "orvane/common/lib/logger/logger.h"
#include "orvane/common/lib/logger/logtest/lines.h"
#include "orvane/test-server/service/local_bus.h"

namespace orvane::bus::runner {
namespace {

using namespace std::chrono_literals;
namespace logtest = ::orvane::common::lib::logger::logtest;
namespace logger = ::orvane::common::lib::logger;

// A service's run on a thread of its own with a notifier of its own; returns once it waits.
class Started {
 public:
  Started(const Settings& s, const Service& own) : settings_(s) {
    settings_.Notifier = &stop_;
    t_ = std::thread([this, own] { Run(settings_, own); });
    for (int i = 0; stop_.Waiting() < 1 && i < 5000; ++i) std::this_thread::sleep_for(1ms);
  }
  ~Started() { Stop(); }
  Started(const Started&) = delete;
  Started& operator=(const Started&) = delete;
  int Waiting() const { return stop_.Waiting(); }
  void Stop() {
    if (!t_.joinable()) return;
    stop_.Notify();
    t_.join();
  }

 private:
  pubsub::Interrupt stop_;
  Settings settings_;
  std::thread t_;
};

// Every "pong" published on the bus.
struct Pongs {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<pubsub::MessagePtr> got;
  pubsub::MessagePtr First() {
    std::unique_lock l(mu);
    if (!cv.wait_for(l, 5s, [&] { return !got.empty(); })) return nullptr;
    return got.front();
  }
};

// The skeleton in its order: the endpoints before the subjects (their binds reach the pong),
// the service's subjects, the ping answer, what follows it; every subscription logged; the run
// ends with the interrupt and leaves nothing subscribed.
TEST(BusRunner, RunsTheServiceInItsOrder) {
  logtest::Lines lines(logger::InfoLevel);
  auto bus = test_server::service::NewLocalBus();
  Pongs pongs;
  auto sink = bus->Subscribe("pong", [&](const pubsub::MessagePtr& m) {
    std::lock_guard l(pongs.mu);
    pongs.got.push_back(m);
    pongs.cv.notify_all();
  });
  ASSERT_TRUE(sink);

  Settings s;
  s.Buz = bus;
  pubsub::Binds binds{{"bind", "127.0.0.1:7777"}};
  s.AllBinds = &binds;
  Service own;
  own.AlwaysPing = true;  // `Pingable` is left unset
  std::vector<std::string> started;
  own.Endpoints = {{"validation", "127.0.0.1:9", [&](const std::string& a) { started.push_back("validation " + a); }},
                   {"other", "", [&](const std::string& a) { started.push_back("other " + a); }}};
  auto answer = [bus](const pubsub::MessagePtr& m) { (void)m->Respond(bus->Message("")); };
  own.Subscribe = [&](pubsub::SubscribtionInfo& info) { info.AddSubscription("svc.one", answer); };
  own.AfterPing = [&](pubsub::SubscribtionInfo& info) { info.AddSubscriptionNoQueue("svc.two.*", answer); };
  {
    Started run(s, own);
    ASSERT_EQ(run.Waiting(), 1);
    EXPECT_EQ(lines.Get("info"), (std::vector<std::string>{"subscription: svc.one", "subscription: ping",
                                                           "subscription: svc.two.*"}));
    EXPECT_EQ(binds, (pubsub::Binds{{"bind", "127.0.0.1:7777"}, {"validation", "127.0.0.1:9"}}));
    EXPECT_EQ(started, (std::vector<std::string>{"validation 127.0.0.1:9"}));
    EXPECT_TRUE(bus->Message("svc.one")->Call(5s));
    EXPECT_TRUE(bus->Message("svc.two.x")->Call(5s));
    ASSERT_TRUE(bus->Message("ping")->Send());
    auto pong = pongs.First();
    ASSERT_NE(pong, nullptr);
    const auto got = pong->GetHeaders("binds");
    EXPECT_EQ(std::multiset<std::string>(got.begin(), got.end()),
              (std::multiset<std::string>{"bind@127.0.0.1:7777", "validation@127.0.0.1:9"}));
    run.Stop();
  }
  for (const char* subject : {"svc.one", "svc.two.x", "ping"}) EXPECT_FALSE(bus->Message(subject)->Send()) << subject;
  EXPECT_TRUE(bus->Wait(5s));
}

// Without `Pingable` or `AlwaysPing` no ping answer is subscribed, and a run given no binds
// still starts its endpoints (recorded in a map of its own).
TEST(BusRunner, PingsOnlyWhenAsked) {
  logtest::Lines lines(logger::InfoLevel);
  auto bus = test_server::service::NewLocalBus();
  Settings s;
  s.Buz = bus;
  Service own;
  int started = 0;
  own.Endpoints = {{"validation", "127.0.0.1:9", [&](const std::string&) { ++started; }}};
  own.Subscribe = [](pubsub::SubscribtionInfo& info) { info.AddSubscription("svc.one", [](const pubsub::MessagePtr&) {}); };
  {
    Started run(s, own);
    ASSERT_EQ(run.Waiting(), 1);
  }
  EXPECT_EQ(started, 1);
  EXPECT_EQ(lines.Get("info"), (std::vector<std::string>{"subscription: svc.one"}));
  EXPECT_TRUE(bus->Wait(5s));
}

}  // namespace
}  // namespace orvane::bus::runner
