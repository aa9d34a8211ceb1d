#include "orvane/bus/pubsub/turns.h"

#include <sched.h>

#include <algorithm>
#include <thread>

#include "orvane/bus/pubsub/tasks.h"

namespace orvane::bus::pubsub {

Turns::Turns(int n) : free_(std::max(1, n)) {}

std::shared_ptr<Turns> Turns::New(int n) { return std::shared_ptr<Turns>(new Turns(n)); }

void Turns::Go(std::function<void()> handler) {
  {
    std::lock_guard l(mu_);
    if (free_ == 0) {
      waiting_.push_back(std::move(handler));
      return;
    }
    --free_;
  }
  // `Go` drops its function when it fails: the handler is held apart, so it can still run here.
  auto self = shared_from_this();
  auto shared = std::make_shared<std::function<void()>>(std::move(handler));
  if (!ServiceTasks().Go([self, shared] { self->Run(std::move(*shared)); })) Run(std::move(*shared));
}

void Turns::Run(std::function<void()> handler) {
  for (;;) {
    handler();
    handler = nullptr;  // its captures go before the next one
    std::lock_guard l(mu_);
    if (waiting_.empty()) {
      ++free_;
      return;
    }
    handler = std::move(waiting_.front());
    waiting_.pop_front();
  }
}

std::size_t Turns::Waiting() const {
  std::lock_guard l(mu_);
  return waiting_.size();
}

int UsableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

}  // namespace orvane::bus::pubsub
