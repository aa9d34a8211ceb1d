// A counted set of detached threads: each handler of the bus runs on a thread of its own (no
// pool: handlers nest calls, and a bounded pool would starve them), and whoever tears the
// process down waits, bounded, until none of them runs any more.
//
// Thread safety: every member may be called from any thread. The counter outlives the object
// (each thread holds its share), so a thread that ends late touches nothing freed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "orvane/common/lib/errors/errors.h"

namespace orvane::bus::pubsub {

namespace errors = ::orvane::common::lib::errors;

class Tasks {
 public:
  Tasks();
  // Runs `f` on a new thread. Fails only when the system refuses a thread; `f` is then dropped.
  // `f` and whatever it holds are destroyed on that thread before it counts as ended.
  errors::Result<void> Go(std::function<void()> f);
  // Threads started and not yet ended.
  int Running() const;
  // Waits until no thread runs, at most `timeout`; true when none runs.
  bool Wait(std::chrono::milliseconds timeout) const;

 private:
  struct State {
    mutable std::mutex mu;
    std::condition_variable cv;
    int running = 0;
  };
  std::shared_ptr<State> state_;
};

// The threads of the subscription managers' per-message tasks (the process shares one set).
Tasks& ServiceTasks();

}  // namespace orvane::bus::pubsub
