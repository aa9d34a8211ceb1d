#include "orvane/api/handler/fm_state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "orvane/api/handler/routing.h"
#include "orvane/bus/pubsub/tasks.h"
#include "orvane/common/lib/logger/logtest/lines.h"
#include "orvane/test-server/service/local_bus.h"

namespace orvane::api::handler {
namespace {

using namespace std::chrono_literals;
namespace service = ::orvane::test_server::service;
namespace logtest = ::orvane::common::lib::logger::logtest;

constexpr const char* kTid = "AB123456789012";

// A lock table on the in-process bus, subscribed as the API service subscribes it; every
// delivered lock message is also noted, so a test sees what was published.
struct Table {
  std::shared_ptr<service::localBus> bus = service::NewLocalBus();
  std::shared_ptr<FMStateHandler> table = std::make_shared<FMStateHandler>(bus);
  std::mutex mu;
  std::vector<std::string> seen;

  explicit Table(bool withUnsetSubjects = true) {
    using M = void (FMStateHandler::*)(const pubsub::MessagePtr&);
    const std::pair<const char*, M> subs[] = {
        {"fm.state.set.lock.*", &FMStateHandler::SetLockMsg},
        {"fm.state.set.unlock.*", &FMStateHandler::SetUnlockMsg},
        {"fm.state.unset.*", &FMStateHandler::UnsetMsg},
        {"fm.posunlock.set.*", &FMStateHandler::POSUnlockMsg},
        {"fm.posunlock.unset.*", &FMStateHandler::UnsetPOSUnlockMsg},
    };
    for (const auto& [subject, handler] : subs) {
      if (!withUnsetSubjects && std::string_view(subject).find(".unset.") != std::string_view::npos) continue;
      EXPECT_TRUE(bus->Subscribe(subject, [this, handler](const pubsub::MessagePtr& m) {
        {
          std::lock_guard l(mu);
          seen.push_back(m->GetSubject());
        }
        ((*table).*handler)(m);
      }));
    }
  }
  // Sends one message and waits until it has been handled.
  void Send(const std::string& subject) {
    ASSERT_TRUE(bus->Message(subject)->Send());
    ASSERT_TRUE(bus->Wait(10s));
  }
  // Waits until the hook's publishing threads and the handlers they reached have ended.
  void Drain() {
    ASSERT_TRUE(pubsub::ServiceTasks().Wait(10s));
    ASSERT_TRUE(bus->Wait(10s));
  }
  std::vector<std::string> Seen() {
    std::lock_guard l(mu);
    return seen;
  }
};

double Gauge(const char* type) { return FMPendingLockStatesCount().Value({type}); }
double Ops(const char* op) { return FMLockStateOpCount().Value({op}); }

std::string Tid(int i) {
  std::string s = std::to_string(i);
  return "AB" + std::string(12 - s.size(), '0') + s;
}

TEST(HandlerFMState, LockMessages) {
  const lockState lock{true, true}, unlock{true, false};
  struct Case {
    const char* name;
    std::vector<std::string> subjects;
    std::map<std::string, lockState> states;
    std::set<std::string> pos;
    double lockGauge, posGauge;                 // -1: left as it was (the sentinel set below)
    std::map<std::string, double> ops;          // counter increments
    std::vector<std::string> warns;             // prefixes of the warn lines, in order
  };
  std::vector<std::string> fivePlusTwo;
  for (int i = 1; i <= 5; ++i) fivePlusTwo.push_back("fm.state.set.lock." + Tid(i));
  fivePlusTwo.push_back("fm.posunlock.set." + Tid(1));
  fivePlusTwo.push_back("fm.posunlock.set." + Tid(7));
  fivePlusTwo.push_back("fm.posunlock.set." + Tid(7));  // twice: still one entry
  std::map<std::string, lockState> five;
  for (int i = 1; i <= 5; ++i) five[Tid(i)] = lock;

  const std::vector<Case> cases = {
      {"empty terminal id", {"fm.state.set.lock.", "fm.posunlock.set."}, {}, {}, -1, -1, {}, {"terminal-id is empty", "terminal-id is empty"}},
      {"bad terminal ids",
       {"fm.state.set.lock.AB12345678901X", "fm.state.set.unlock.ab123456789012", "fm.state.unset.AB1234",
        "fm.posunlock.set.AB123456789012.x"},
       {}, {}, -1, -1, {},
       {"bad terminal-id: ", "bad terminal-id: ", "bad terminal-id: ", "bad terminal-id: "}},
      {"set-lock then set-unlock", {std::string("fm.state.set.lock.") + kTid, std::string("fm.state.set.unlock.") + kTid},
       {{kTid, unlock}}, {}, 1, -1, {{"set-lock", 1}, {"set-unlock", 1}}, {}},
      {"set-unlock then set-lock", {std::string("fm.state.set.unlock.") + kTid, std::string("fm.state.set.lock.") + kTid},
       {{kTid, lock}}, {}, 1, -1, {{"set-lock", 1}, {"set-unlock", 1}}, {}},
      {"unset without entry", {std::string("fm.state.unset.") + kTid}, {}, {}, 0, -1, {{"unset", 1}}, {}},
      {"unset pos without entry", {std::string("fm.posunlock.unset.") + kTid}, {}, {}, -1, 0, {{"unset", 1}}, {}},
      {"lock and unset", {std::string("fm.state.set.lock.") + kTid, std::string("fm.state.unset.") + kTid}, {}, {}, 0, -1,
       {{"set-lock", 1}, {"unset", 1}}, {}},
      {"pos unlock for two while five are locked", fivePlusTwo, five, {Tid(1), Tid(7)}, 5, 2,
       {{"set-lock", 5}, {"pos-unlock", 3}}, {}},
      {"pos unlock and its unset", {std::string("fm.posunlock.set.") + kTid, std::string("fm.posunlock.unset.") + kTid},
       {}, {}, -1, 0, {{"pos-unlock", 1}, {"unset", 1}}, {}},
  };
  const char* const allOps[] = {"set-lock", "set-unlock", "unset", "pos-unlock"};
  for (const auto& c : cases) {
    Table t;
    // Sentinels: a gauge that is not to be set keeps them.
    FMPendingLockStatesCount().Set({"lock-state"}, -1);
    FMPendingLockStatesCount().Set({"pos-unlock"}, -1);
    std::map<std::string, double> before;
    for (const char* op : allOps) before[op] = Ops(op);
    logtest::Lines lines;
    for (const auto& s : c.subjects) t.Send(s);
    EXPECT_EQ(t.table->States(), c.states) << c.name;
    EXPECT_EQ(t.table->POSUnlocks(), c.pos) << c.name;
    EXPECT_EQ(Gauge("lock-state"), c.lockGauge) << c.name;
    EXPECT_EQ(Gauge("pos-unlock"), c.posGauge) << c.name;
    for (const char* op : allOps) {
      const auto want = c.ops.find(op);
      EXPECT_EQ(Ops(op) - before[op], want == c.ops.end() ? 0 : want->second) << c.name << " " << op;
    }
    const auto warns = lines.Get("warning");
    ASSERT_EQ(warns.size(), c.warns.size()) << c.name;
    for (std::size_t i = 0; i < warns.size(); ++i) EXPECT_TRUE(warns[i].starts_with(c.warns[i])) << c.name << ": " << warns[i];
  }
}

// The hook hands out both pending changes, publishes both unsets, and once they are back the
// table holds nothing for the drive.
TEST(HandlerFMState, HookHandsOutAndUnsets) {
  Table t;
  t.Send(std::string("fm.state.set.lock.") + kTid);
  t.Send(std::string("fm.posunlock.set.") + kTid);
  t.Send("fm.state.set.unlock." + Tid(5));  // another drive's change stays
  const std::size_t sent = t.Seen().size();

  const SyncStateInfo in{.TerminalID = kTid, .IP = "10.0.0.5:40000", .UpdateTime = true, .DoFix = true};
  SyncStateInfo want = in;
  want.ChangeLockState = true;
  want.Lock = true;
  want.POSUnlock = true;
  const SyncStateHandler hook = SyncStateHook(t.table);
  EXPECT_EQ(hook(in), want);
  t.Drain();
  auto seen = t.Seen();
  seen.erase(seen.begin(), seen.begin() + static_cast<std::ptrdiff_t>(sent));
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{std::string("fm.posunlock.unset.") + kTid, std::string("fm.state.unset.") + kTid}));
  EXPECT_EQ(t.table->States(), (std::map<std::string, lockState>{{Tid(5), {true, false}}}));
  EXPECT_TRUE(t.table->POSUnlocks().empty());

  // Nothing pending: the record comes back as it was and nothing is published.
  const SyncStateInfo other{.TerminalID = kTid, .IP = "x", .UpdateTime = false, .ChangeLockState = true, .ShringZReports = true};
  EXPECT_EQ(hook(other), other);
  t.Drain();
  EXPECT_EQ(t.Seen().size(), sent + 2);
}

// An unset that cannot be published leaves the change pending: the next answer gets it again.
TEST(HandlerFMState, FailedUnsetKeepsTheChange) {
  Table t(/*withUnsetSubjects=*/false);
  t.Send(std::string("fm.state.set.unlock.") + kTid);
  logtest::Lines lines(5);
  for (int i = 0; i < 2; ++i) {
    const SyncStateInfo got = t.table->SyncStateHandler(SyncStateInfo{.TerminalID = kTid, .Lock = true});
    EXPECT_TRUE(got.ChangeLockState);
    EXPECT_FALSE(got.Lock);
    t.Drain();
  }
  EXPECT_EQ(lines.Count("debug: failed to publish error message to nats: "), 2u);
  EXPECT_EQ(t.table->States().size(), 1u);
  // The direct operations publish the same way.
  t.table->UnsetLockState(kTid);
  t.table->RemovePOSUnlock(kTid);
  EXPECT_EQ(lines.Count("debug: failed to publish error message to nats: "), 4u);
}

// 32 threads sending lock messages while 32 others run the hook: everything ends, and the gauge
// agrees with the table once it is quiet.
TEST(HandlerFMState, ConcurrentMessagesAndHooks) {
  Table t;
  constexpr int kThreads = 32, kRounds = 10;
  const char* const prefixes[] = {"fm.state.set.lock.", "fm.state.set.unlock.", "fm.state.unset.", "fm.posunlock.set.",
                                  "fm.posunlock.unset."};
  std::atomic<int> handedOut{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      for (int r = 0; r < kRounds; ++r) {
        const std::string subject = prefixes[(i + r) % 5] + Tid((i * 7 + r) % 4);
        EXPECT_TRUE(t.bus->Message(subject)->Send());
      }
    });
    threads.emplace_back([&, i] {
      for (int r = 0; r < kRounds; ++r) {
        const SyncStateInfo got = t.table->SyncStateHandler(SyncStateInfo{.TerminalID = Tid((i + r) % 4)});
        handedOut += got.ChangeLockState || got.POSUnlock;
      }
    });
  }
  for (auto& th : threads) th.join();
  t.Drain();
  t.Drain();  // unsets published by hooks that ran while the last messages were handled
  EXPECT_EQ(Gauge("lock-state"), static_cast<double>(t.table->States().size()));
  EXPECT_EQ(Gauge("pos-unlock"), static_cast<double>(t.table->POSUnlocks().size()));
  EXPECT_GE(t.Seen().size(), static_cast<std::size_t>(kThreads * kRounds));
  // Once quiet, a hook for each drive and its unsets empty the table.
  for (int k = 0; k < 4; ++k) (void)t.table->SyncStateHandler(SyncStateInfo{.TerminalID = Tid(k)});
  t.Drain();
  EXPECT_TRUE(t.table->States().empty());
  EXPECT_TRUE(t.table->POSUnlocks().empty());
}

}  // namespace
}  // namespace orvane::api::handler
