// A counted set of detached threads: each handler of the bus runs on a thread of its own (no
// bounded pool: handlers nest calls, and a bounded pool would starve them), and whoever tears
// the process down waits, bounded, until none of them runs any more.
//
// A thread whose handler has ended waits up to `kLinger` for the next handler before it ends:
// a handler started meanwhile runs on it instead of on a new thread (under load, making and
// ending a thread per message costs far more than the message's own work). A handler never
// waits for a thread: with no waiting thread a new one starts. So the threads are at most the
// handlers running at the busiest moment of the last `kLinger`, and return to none when the
// handlers stop.
//
// A process that ends retires its sets first (`Retire`): the waiting threads end at once, and
// no thread of the set is left to end while the process tears its libraries down (a thread
// that ends then would leave its per-thread library state, such as a random generator of the
// crypto library, behind unfreed). A thread frees that state itself before it counts as ended.
// A process that just ends (returns from main, calls exit) has every set retired by an exit
// hook, bounded by `kExitWait`, before the crypto library's own clean-up frees the locks a
// thread ending then would still take.
//
// Thread safety: every member may be called from any thread. The counter outlives the object
// (each thread holds its share), so a thread that ends late touches nothing freed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "orvane/common/lib/errors/errors.h"

namespace orvane::bus::pubsub {

namespace errors = ::orvane::common::lib::errors;

class Tasks {
 public:
  // How long a thread without a handler waits for the next one.
  static constexpr std::chrono::milliseconds kLinger{1000};
  // How long the exit hook waits for the threads of every set to end.
  static constexpr std::chrono::milliseconds kExitWait{500};

  Tasks();
  // Runs `f` on a new thread. Fails only when the system refuses a thread; `f` is then dropped.
  // `f` and whatever it holds are destroyed on that thread before it counts as ended.
  errors::Result<void> Go(std::function<void()> f);
  // Threads started and not yet ended.
  int Running() const;
  // Waits until no thread runs, at most `timeout`; true when none runs.
  bool Wait(std::chrono::milliseconds timeout) const;
  // From now on a thread ends as soon as its handler has (no waiting for the next); the threads
  // waiting now end at once. Waits until no thread of the set is left, at most `timeout`; true
  // when none is left. `Go` still runs handlers afterwards.
  bool Retire(std::chrono::milliseconds timeout);

 private:
  // A thread waiting for its next handler.
  struct Waiting {
    std::condition_variable cv;
    std::function<void()> next;  // set (under State::mu) by Go, which takes it off `idle`
  };
  struct State {
    mutable std::mutex mu;
    std::condition_variable cv;
    int running = 0;               // handlers started and not ended
    int threads = 0;               // threads started and not ended
    bool retired = false;          // no thread waits for a next handler any more
    std::vector<Waiting*> idle;    // threads waiting for a handler, the latest last
  };
  // A thread's life: `f`, then every handler handed to it, until none comes within kLinger.
  static void Work(std::shared_ptr<State> st, std::function<void()> f);
  // Marks `st` retired, wakes its waiting threads and waits until none is left, at most until
  // `until`; true when none is left.
  static bool RetireUntil(State& st, std::chrono::steady_clock::time_point until);
  // The exit hook: retires every set still alive and waits, bounded, until their threads end.
  static void RetireAllAtExit();
  std::shared_ptr<State> state_;
};

// The threads of the subscription managers' per-message tasks (the process shares one set).
Tasks& ServiceTasks();

}  // namespace orvane::bus::pubsub
