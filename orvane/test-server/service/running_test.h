// Test helper: one bus service's blocking `Run` on a thread of its own for the length of a
// scope. The constructor returns once the service waits for its interrupt (so it has
// subscribed); the destructor sends the process's interrupt and joins the thread, so one such
// runner at a time per process.
#pragma once

#include <chrono>
#include <thread>

#include "orvane/bus/pubsub/interrupt.h"

namespace orvane::test_server::service::testing {

template <class App>
class Running {
 public:
  explicit Running(App& app) {
    auto& in = ::orvane::bus::pubsub::Interrupts();
    const int before = in.Waiting();
    t_ = std::thread([&app] { app.Run(); });
    for (int i = 0; in.Waiting() <= before && i < 5000; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Running() {
    ::orvane::bus::pubsub::Interrupts().Notify();
    t_.join();
  }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

 private:
  std::thread t_;
};

}  // namespace orvane::test_server::service::testing
