#include "orvane/bus/pubsub/subscription.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "orvane/bus/pubsub/tasks.h"
#include "orvane/common/lib/logger/logtest/lines.h"
#include "orvane/test-server/service/local_bus.h"

namespace orvane::bus::pubsub {
namespace {

using namespace std::chrono_literals;
namespace logger = ::orvane::common::lib::logger;

// A bus that records how it was asked to subscribe and how often each subscription ended.
class RecordingBus : public Bus {
 public:
  struct Sub : Subscription {
    std::string subject;
    int unsubscribed = 0;
    std::string GetSubject() const override { return subject; }
    errors::Result<void> Unsubscribe() override {
      ++unsubscribed;
      return {};
    }
  };
  std::vector<std::string> calls;
  bool refuse = false;
  std::vector<std::shared_ptr<Sub>> subs;
  std::vector<Handler> handlers;

  MessagePtr Message(std::string_view) override { return nullptr; }
  errors::Result<SubscriptionPtr> QueueSubscribe(std::string_view subject, std::string_view queue,
                                                 Handler h) override {
    calls.push_back("queue " + std::string(subject) + " " + std::string(queue));
    return Add(subject, std::move(h));
  }
  errors::Result<SubscriptionPtr> Subscribe(std::string_view subject, Handler h) override {
    calls.push_back("plain " + std::string(subject));
    return Add(subject, std::move(h));
  }

 private:
  errors::Result<SubscriptionPtr> Add(std::string_view subject, Handler h) {
    if (refuse) return errors::Errorf("bus refused %v", subject);
    auto s = std::make_shared<Sub>();
    s->subject = std::string(subject);
    subs.push_back(s);
    handlers.push_back(std::move(h));
    return SubscriptionPtr(s);
  }
};

TEST(PubsubSubscribtionInfo, QueueSettingsPrintAndUnsubscribe) {
  logger::logtest::Lines log;
  auto bus = std::make_shared<RecordingBus>();
  auto info = NewSubscribtionInfo(bus, false, true, "workers");
  info.AddSubscription("a.*", [](const MessagePtr&) {});
  info.AddSubscriptionNoQueue("b.>", [](const MessagePtr&) {});
  auto plain = NewSubscribtionInfo(bus, false, false, "ignored");
  plain.AddSubscription("c", [](const MessagePtr&) {});
  EXPECT_EQ(bus->calls, (std::vector<std::string>{"queue a.* workers", "plain b.>", "plain c"}));
  ASSERT_EQ(info.Subs().size(), 2u);

  info.Print();
  EXPECT_EQ(log.Get("info"), (std::vector<std::string>{"subscription: a.*", "subscription: b.>"}));
  info.Unsubscribe();
  info.Unsubscribe();
  EXPECT_EQ(bus->subs[0]->unsubscribed, 2);
  EXPECT_EQ(bus->subs[1]->unsubscribed, 2);
  EXPECT_EQ(bus->subs[2]->unsubscribed, 0);
  EXPECT_EQ(info.Subs().size(), 2u);
}

TEST(PubsubSubscribtionInfo, RefusedSubscriptionIsFatal) {
  logger::logtest::Lines log;
  std::vector<int> exits;
  logger::Log().SetExitFunc([&](int code) { exits.push_back(code); });
  auto bus = std::make_shared<RecordingBus>();
  bus->refuse = true;
  auto info = NewSubscribtionInfo(bus, false, true, "q");
  info.AddSubscription("a", [](const MessagePtr&) {});
  info.AddSubscriptionNoQueue("b", [](const MessagePtr&) {});
  info.AddPongSubscription({});
  logger::Log().SetExitFunc([](int code) { std::exit(code); });
  EXPECT_EQ(exits, (std::vector<int>{1, 1, 1}));
  EXPECT_EQ(log.Get("fatal"), (std::vector<std::string>{"bus refused a", "bus refused b", "bus refused ping"}));
  EXPECT_TRUE(info.Subs().empty());
}

TEST(PubsubSubscribtionInfo, TasksRunHandlersOnTheirOwnThread) {
  auto bus = std::make_shared<RecordingBus>();
  std::mutex mu;
  std::condition_variable cv;
  bool release = false, done = false;
  std::thread::id ran;
  auto info = NewSubscribtionInfo(bus, true, false, "");
  info.AddSubscription("t", [&](const MessagePtr&) {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return release; });
    ran = std::this_thread::get_id();
    done = true;
    cv.notify_all();
  });
  bus->handlers[0](nullptr);  // returns at once although the handler blocks
  {
    std::unique_lock l(mu);
    release = true;
    cv.notify_all();
    ASSERT_TRUE(cv.wait_for(l, 5s, [&] { return done; }));
    EXPECT_NE(ran, std::this_thread::get_id());
  }
  EXPECT_TRUE(ServiceTasks().Wait(5s));
}

TEST(PubsubPong, NamesAndTimes) {
  struct PathCase {
    std::string path, want;
  };
  for (const auto& c : std::vector<PathCase>{{"/usr/bin/quorvel", "quorvel"},
                                              {"/usr/bin/quorvel/", "quorvel"},
                                              {"quorvel//", "quorvel"},
                                              {"", "."},
                                              {"///", "/"},
                                              {"/", "/"},
                                              {"a", "a"}}) {
    EXPECT_EQ(BaseName(c.path), c.want) << c.path;
  }
  std::tm tm{};
  tm.tm_year = 2025 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 5;
  tm.tm_hour = 9;
  tm.tm_min = 0;
  tm.tm_sec = 52;
  tm.tm_isdst = -1;
  const auto base = std::chrono::system_clock::from_time_t(std::mktime(&tm));
  struct TimeCase {
    std::chrono::nanoseconds frac;
    std::string want;
  };
  for (const auto& c : std::vector<TimeCase>{{0ns, "2025-03-05 09:00:52"},
                                              {500ms, "2025-03-05 09:00:52.5"},
                                              {123456789ns, "2025-03-05 09:00:52.123456789"},
                                              {1000ns, "2025-03-05 09:00:52.000001"},
                                              {120ms, "2025-03-05 09:00:52.12"}}) {
    EXPECT_EQ(PingTime(base + std::chrono::duration_cast<std::chrono::system_clock::duration>(c.frac)), c.want);
  }
}

// Collects every "pong" published on the bus.
struct PongSink {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<MessagePtr> got;
  pubsub::Handler Collect() {
    return [this](const MessagePtr& m) {
      std::lock_guard l(mu);
      got.push_back(m);
      cv.notify_all();
    };
  }
  MessagePtr Next(std::size_t i) {
    std::unique_lock l(mu);
    if (!cv.wait_for(l, 5s, [&] { return got.size() > i; })) return nullptr;
    return got[i];
  }
};

TEST(PubsubPong, AnswersPing) {
  logger::logtest::Lines log;
  auto bus = test_server::service::NewLocalBus();
  PongSink sink;
  ASSERT_TRUE(bus->Subscribe("pong", sink.Collect()));
  char exe[4096] = {};
  ASSERT_GT(::readlink("/proc/self/exe", exe, sizeof exe - 1), 0);

  auto none = NewSubscribtionInfo(bus, false, false, "");
  none.AddPongSubscription({});
  ASSERT_TRUE(bus->Message("ping")->AddHeader("x", "y").Send());
  auto pong = sink.Next(0);
  ASSERT_NE(pong, nullptr);
  EXPECT_EQ(pong->GetHeader("name"), BaseName(exe));
  EXPECT_TRUE(std::regex_match(pong->GetHeader("ping-accept-time"),
                               std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{0,8}[1-9])?)")))
      << pong->GetHeader("ping-accept-time");
  EXPECT_TRUE(pong->GetHeaders("binds").empty());
  EXPECT_TRUE(pong->GetBody().empty());
  none.Unsubscribe();

  auto two = NewSubscribtionInfo(bus, false, false, "");
  two.AddPongSubscription({{"metrics", "127.0.0.1:9100"}, {"bind", "127.0.0.1:7777"}});
  ASSERT_TRUE(bus->Message("ping")->Send());
  pong = sink.Next(1);
  ASSERT_NE(pong, nullptr);
  auto binds = pong->GetHeaders("binds");
  EXPECT_EQ(std::multiset<std::string>(binds.begin(), binds.end()),
            (std::multiset<std::string>{"metrics@127.0.0.1:9100", "bind@127.0.0.1:7777"}));
  EXPECT_TRUE(bus->Wait(5s));
  EXPECT_EQ(log.Count("debug: accepted ping"), 2u);
}

// Runs `n` services on the bus, each with one subscription and the ping answer; returns when
// every one of them is waiting for the interrupt.
std::vector<std::thread> StartServices(const std::shared_ptr<test_server::service::localBus>& bus, int n,
                                       std::atomic<int>& returned) {
  const int before = Interrupts().Waiting();
  std::vector<std::thread> runs;
  for (int i = 0; i < n; ++i) {
    runs.emplace_back([&, bus, i] {
      RunSettings s;
      s.Buz = bus;
      s.Pingable = true;
      s.Subscribe = [&, i](SubscribtionInfo& info) {
        info.AddSubscription("service." + std::to_string(i), [bus](const MessagePtr& m) {
          (void)m->Respond(bus->Message(""));
        });
      };
      Run(s);
      ++returned;
    });
  }
  for (int spins = 0; Interrupts().Waiting() < before + n && spins < 5000; ++spins) std::this_thread::sleep_for(1ms);
  return runs;
}

TEST(PubsubRun, OneInterruptEndsEveryService) {
  logger::logtest::Lines log;
  auto bus = test_server::service::NewLocalBus();
  std::atomic<int> returned{0};
  auto runs = StartServices(bus, 3, returned);
  ASSERT_EQ(Interrupts().Waiting(), 3);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(bus->Message("service." + std::to_string(i))->Call(5s));
  EXPECT_EQ(returned.load(), 0);
  Interrupts().Notify();
  for (auto& t : runs) t.join();
  EXPECT_EQ(returned.load(), 3);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(bus->Message("service." + std::to_string(i))->Send());
  EXPECT_EQ(log.Count("info: subscription: ping"), 3u);
  EXPECT_TRUE(bus->Wait(5s));
}

// A stop of one's own, once given, stays given: a wait that begins after it (a service still
// subscribing when the stop came, whatever epoch it took) returns at once, and so does the
// run of a service that comes to its wait late. The process's notifier counts interrupts
// instead: a wait begun after one waits for the next.
TEST(PubsubInterrupt, AStopOnceGivenStaysGiven) {
  Interrupt own;
  const std::uint64_t early = own.Epoch();
  own.Notify();
  std::atomic<int> returned{0};
  std::thread late([&] {
    own.Wait(early);
    own.Wait(own.Epoch());
    ++returned;
  });
  auto bus = test_server::service::NewLocalBus();
  std::thread service([&] {
    RunSettings s;
    s.Buz = bus;
    s.Notifier = &own;
    s.Subscribe = [](SubscribtionInfo& info) { info.AddSubscription("late", [](const MessagePtr&) {}); };
    ::orvane::bus::pubsub::Run(s);
    ++returned;
  });
  // Joined only when they return; a notifier that forgot the stop would block here for ever,
  // so the test fails by its own time limit rather than by a guess at a delay.
  late.join();
  service.join();
  EXPECT_EQ(returned.load(), 2);
  EXPECT_FALSE(bus->Message("late")->Send());  // unsubscribed
  EXPECT_EQ(own.Waiting(), 0);

  Interrupt& process = Interrupts();
  process.Notify();  // an interrupt before the wait below began: not the one it waits for
  std::atomic<bool> woken{false};
  const int waiting = process.Waiting();
  std::thread waiter([&] {
    process.Wait(process.Epoch());
    woken = true;
  });
  ASSERT_TRUE(process.WaitWaiting(waiting + 1, 10s));
  EXPECT_FALSE(woken.load());
  process.Notify();
  waiter.join();
  EXPECT_TRUE(woken.load());
}

// A service on `bus` with the one subscription "work", run until `stop`; `returned` is set
// once its run returned.
std::thread RunWorkService(std::shared_ptr<Bus> bus, Interrupt& stop, std::atomic<bool>& returned, Handler work) {
  return std::thread([bus = std::move(bus), &stop, &returned, work = std::move(work)] {
    RunSettings s;
    s.Buz = bus;
    s.Notifier = &stop;
    s.Subscribe = [&](SubscribtionInfo& info) { info.AddSubscription("work", work); };
    ::orvane::bus::pubsub::Run(s);
    returned = true;
  });
}

// A service's run ends only after the handlers of the messages it took: on the interrupt it
// unsubscribes at once (no new message reaches it), then waits for the handler still running.
TEST(PubsubRun, EndsAfterTheHandlersOfItsMessages) {
  auto bus = test_server::service::NewLocalBus();
  Interrupt stop;
  std::mutex mu;
  std::condition_variable cv;
  bool inHandler = false, release = false;
  std::atomic<bool> handled{false}, returned{false};
  std::thread service = RunWorkService(bus, stop, returned, [&](const MessagePtr&) {
    std::unique_lock l(mu);
    inHandler = true;
    cv.notify_all();
    cv.wait(l, [&] { return release; });
    handled = true;
  });
  ASSERT_TRUE(stop.WaitWaiting(1, 10s));
  ASSERT_TRUE(bus->Message("work")->Send());
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return inHandler; }));
  }
  stop.Notify();
  // Unsubscribed at once, while its handler still runs: the run has not returned.
  for (int i = 0; i < 10000 && bus->Message("work")->GetSubscription() != nullptr; ++i) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(bus->Message("work")->GetSubscription(), nullptr);
  EXPECT_FALSE(returned.load());
  {
    std::lock_guard l(mu);
    release = true;
    cv.notify_all();
  }
  service.join();
  EXPECT_TRUE(handled.load());
  EXPECT_TRUE(bus->Retire(5s));
}

// Every message sent before the interrupt is handled before the run returns, also one whose
// handler thread has not started yet when the service unsubscribes.
TEST(PubsubRun, EndsAfterEveryMessageSentBeforeTheStop) {
  auto bus = test_server::service::NewLocalBus();
  Interrupt stop;
  std::atomic<int> handled{0};
  std::atomic<int> afterReturn{0};
  std::atomic<bool> returned{false};
  std::thread service = RunWorkService(bus, stop, returned, [&](const MessagePtr&) {
    if (returned.load()) ++afterReturn;
    ++handled;
  });
  ASSERT_TRUE(stop.WaitWaiting(1, 10s));
  constexpr int kSent = 300;
  for (int i = 0; i < kSent; ++i) ASSERT_TRUE(bus->Message("work")->Send());
  stop.Notify();
  service.join();
  EXPECT_EQ(handled.load(), kSent);
  EXPECT_EQ(afterReturn.load(), 0);
  EXPECT_TRUE(bus->Retire(5s));
}

// The child half of SigintIgnoredByTheParent: when the test binary is started as that child it
// runs three services until SIGINT before main, reports on stdout and ends.
[[maybe_unused]] const bool kInterruptChild = [] {
  if (std::getenv("ORV_BUS_INTERRUPT_CHILD") == nullptr) return false;
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("SigIgn:", 0) == 0) std::printf("%s\n", line.c_str());
  }
  auto bus = test_server::service::NewLocalBus();
  std::atomic<int> returned{0};
  auto runs = StartServices(bus, 3, returned);
  std::printf("ready %d\n", Interrupts().Waiting());
  std::fflush(stdout);
  for (auto& t : runs) t.join();
  const bool idle = bus->Wait(5s);
  std::printf("returned %d idle %d\n", returned.load(), idle ? 1 : 0);
  std::fflush(stdout);
  std::_Exit(returned.load() == 3 && idle ? 0 : 1);
}();

// A test server started with "&" by a script inherits SIGINT ignored; one SIGINT still ends
// all its services.
TEST(PubsubRun, SigintIgnoredByTheParent) {
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::signal(SIGINT, SIG_IGN);
    ::setenv("ORV_BUS_INTERRUPT_CHILD", "1", 1);
    const char* argv[] = {"/proc/self/exe", nullptr};
    ::execv("/proc/self/exe", const_cast<char**>(argv));
    ::_exit(127);
  }
  ::close(out[1]);
  FILE* in = ::fdopen(out[0], "r");
  std::string text;
  char buf[512];
  bool signalled = false;
  while (std::fgets(buf, sizeof buf, in) != nullptr) {
    text += buf;
    if (!signalled && std::string(buf).rfind("ready ", 0) == 0) {
      ::kill(pid, SIGINT);
      signalled = true;
    }
  }
  std::fclose(in);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << text;
  EXPECT_EQ(WEXITSTATUS(status), 0) << text;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(SigIgn:\s*([0-9a-f]+))"))) << text;
  EXPECT_NE(std::stoull(m[1].str(), nullptr, 16) & 0x2, 0u) << "SIGINT was not ignored at start";
  EXPECT_NE(text.find("ready 3"), std::string::npos) << text;
  EXPECT_NE(text.find("returned 3 idle 1"), std::string::npos) << text;
}

TEST(PubsubHelpers, TerminalIDAndRequestID) {
  auto bus = test_server::service::NewLocalBus();
  ASSERT_TRUE(bus->Subscribe("fm.info.state.*", [](const MessagePtr&) {}));
  ASSERT_TRUE(bus->Subscribe("exact", [](const MessagePtr&) {}));
  EXPECT_EQ(TerminalIDFromSubject(*bus->Message("fm.info.state.AB123456789012")), "AB123456789012");
  EXPECT_EQ(TerminalIDFromSubject(*bus->Message("fm.info.state.")), "");
  EXPECT_EQ(TerminalIDFromSubject(*bus->Message("exact")), "");
  EXPECT_EQ(TerminalIDFromSubject(*bus->Message("unbound")), "");

  std::set<std::string> ids;
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  for (int i = 0; i < 100; ++i) {
    const std::string id = NewRequestID();
    EXPECT_EQ(id.size(), 36u);
    EXPECT_TRUE(std::regex_match(id, uuid)) << id;
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 100u);
}

}  // namespace
}  // namespace orvane::bus::pubsub
