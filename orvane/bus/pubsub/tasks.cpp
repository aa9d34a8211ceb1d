#include "orvane/bus/pubsub/tasks.h"

#include <system_error>
#include <thread>

namespace orvane::bus::pubsub {

Tasks::Tasks() : state_(std::make_shared<State>()) {}

errors::Result<void> Tasks::Go(std::function<void()> f) {
  {
    std::lock_guard l(state_->mu);
    ++state_->running;
  }
  try {
    std::thread([st = state_, f = std::move(f)]() mutable {
      f();
      f = nullptr;  // the handler's captures go before the thread counts as ended
      std::lock_guard l(st->mu);
      if (--st->running == 0) st->cv.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    std::lock_guard l(state_->mu);
    if (--state_->running == 0) state_->cv.notify_all();
    return errors::Errorf("cannot start handler thread: %v", std::string(e.what()));
  }
  return {};
}

int Tasks::Running() const {
  std::lock_guard l(state_->mu);
  return state_->running;
}

bool Tasks::Wait(std::chrono::milliseconds timeout) const {
  std::unique_lock l(state_->mu);
  return state_->cv.wait_for(l, timeout, [&] { return state_->running == 0; });
}

Tasks& ServiceTasks() {
  static Tasks* tasks = new Tasks();  // never destroyed: late threads may still count down
  return *tasks;
}

}  // namespace orvane::bus::pubsub
