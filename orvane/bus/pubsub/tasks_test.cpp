#include "orvane/bus/pubsub/tasks.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace orvane::bus::pubsub {
namespace {

using namespace std::chrono_literals;

long ThreadsNow() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::stol(line.substr(8));
  }
  return -1;
}

// A handler that comes while a thread waits after its last one runs on that thread; the
// handler's captures are gone when it counts as ended; the threads end when no handler comes.
TEST(PubsubTasks, AnEndedHandlersThreadTakesTheNextAndEndsWhenNoneComes) {
  // A first thread lets a runtime start its helper threads (the thread sanitizer starts one)
  // before the count is taken.
  std::thread([] {}).join();
  const long before = ThreadsNow();
  Tasks tasks;
  std::set<std::thread::id> ids;
  std::mutex mu;
  for (int i = 0; i < 20; ++i) {
    auto held = std::make_shared<int>(i);
    std::weak_ptr<int> watch = held;
    ASSERT_TRUE(tasks.Go([&, held = std::move(held)] {
      std::lock_guard l(mu);
      ids.insert(std::this_thread::get_id());
    }).has_value());
    ASSERT_TRUE(tasks.Wait(10s));
    EXPECT_TRUE(watch.expired()) << i;
  }
  EXPECT_EQ(ids.size(), 1u);  // one after the other: one thread did them all
  EXPECT_EQ(ThreadsNow(), before + 1);
  const auto until = std::chrono::steady_clock::now() + Tasks::kLinger + 10s;
  while (ThreadsNow() > before && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ThreadsNow(), before);
}

// Retired, a set keeps no thread waiting: the waiting one ends, and handlers given afterwards
// still run, each on a thread that ends right after it (so one after the other they never share
// a thread).
TEST(PubsubTasks, RetiredSetsKeepNoThreadWaiting) {
  Tasks tasks;
  std::set<pid_t> ids;  // kernel thread ids: not reused soon, unlike std::thread ids
  std::mutex mu;
  auto note = [&] {
    std::lock_guard l(mu);
    ids.insert(::gettid());
  };
  ASSERT_TRUE(tasks.Go(note).has_value());
  ASSERT_TRUE(tasks.Wait(10s));  // its thread now waits for the next handler
  EXPECT_TRUE(tasks.Retire(10s));
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(tasks.Go(note).has_value());
    ASSERT_TRUE(tasks.Retire(10s)) << i;  // the handler's thread has ended
  }
  EXPECT_EQ(ids.size(), 6u);
}

// Handlers that wait for each other all run at once: none waits for a thread.
TEST(PubsubTasks, EveryRunningHandlerHasAThreadOfItsOwn) {
  Tasks tasks;
  constexpr int kHandlers = 24;
  std::atomic<int> arrived{0};
  std::atomic<bool> go{false};
  for (int i = 0; i < kHandlers; ++i) {
    ASSERT_TRUE(tasks.Go([&] {
      ++arrived;
      while (!go.load()) std::this_thread::sleep_for(1ms);
    }).has_value());
  }
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (arrived.load() < kHandlers && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(arrived.load(), kHandlers);
  EXPECT_EQ(tasks.Running(), kHandlers);
  go = true;
  EXPECT_TRUE(tasks.Wait(10s));
  EXPECT_EQ(tasks.Running(), 0);
}

}  // namespace
}  // namespace orvane::bus::pubsub
