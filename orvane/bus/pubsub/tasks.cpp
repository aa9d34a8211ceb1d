#include "orvane/bus/pubsub/tasks.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <system_error>
#include <thread>

namespace orvane::bus::pubsub {

namespace {

// The sets of this process, for the exit hook; never destroyed (the hook runs at exit).
std::mutex& SetsMu() {
  static auto* mu = new std::mutex();
  return *mu;
}
std::vector<std::weak_ptr<void>>& Sets() {
  static auto* sets = new std::vector<std::weak_ptr<void>>();
  return *sets;
}

}  // namespace

Tasks::Tasks() : state_(std::make_shared<State>()) {
  static std::once_flag hooked;
  std::call_once(hooked, [] {
    // The crypto library registers its own clean-up at exit when it starts; started first, its
    // clean-up runs after this hook, once no thread of a set is left to touch its locks.
    OPENSSL_init_crypto(0, nullptr);
    std::atexit(RetireAllAtExit);
  });
  std::lock_guard l(SetsMu());
  std::erase_if(Sets(), [](const std::weak_ptr<void>& s) { return s.expired(); });
  Sets().push_back(state_);
}

void Tasks::RetireAllAtExit() {
  std::vector<std::shared_ptr<State>> live;
  {
    std::lock_guard l(SetsMu());
    for (const auto& s : Sets()) {
      if (auto st = s.lock()) live.push_back(std::static_pointer_cast<State>(st));
    }
  }
  const auto until = std::chrono::steady_clock::now() + kExitWait;
  for (const auto& st : live) RetireUntil(*st, until);
}

bool Tasks::RetireUntil(State& st, std::chrono::steady_clock::time_point until) {
  std::unique_lock l(st.mu);
  st.retired = true;
  for (Waiting* w : st.idle) w->cv.notify_one();
  return st.cv.wait_until(l, until, [&] { return st.threads == 0; });
}

void Tasks::Work(std::shared_ptr<State> st, std::function<void()> f) {
  Waiting self;
  for (;;) {
    f();
    f = nullptr;  // the handler's captures go before it counts as ended
    std::unique_lock l(st->mu);
    if (--st->running == 0) st->cv.notify_all();
    if (st->retired) break;
    st->idle.push_back(&self);
    if (!self.cv.wait_for(l, kLinger, [&] { return self.next != nullptr || st->retired; }) || !self.next) {
      std::erase(st->idle, &self);  // no handler came: Go cannot pick this thread any more
      break;
    }
    f = std::move(self.next);
    self.next = nullptr;
  }
  // The thread's state in the crypto library goes now, while the library is sure to be there,
  // not at the thread's very end.
  OPENSSL_thread_stop();
  std::lock_guard l(st->mu);
  if (--st->threads == 0) st->cv.notify_all();
}

errors::Result<void> Tasks::Go(std::function<void()> f) {
  {
    std::lock_guard l(state_->mu);
    ++state_->running;
    if (!state_->idle.empty()) {
      Waiting* w = state_->idle.back();
      state_->idle.pop_back();
      w->next = std::move(f);
      w->cv.notify_one();
      return {};
    }
  }
  {
    std::lock_guard l(state_->mu);
    ++state_->threads;
  }
  try {
    std::thread(Work, state_, std::move(f)).detach();
  } catch (const std::system_error& e) {
    std::lock_guard l(state_->mu);
    --state_->threads;
    if (--state_->running == 0) state_->cv.notify_all();
    return errors::Errorf("cannot start handler thread: %v", std::string(e.what()));
  }
  return {};
}

bool Tasks::Retire(std::chrono::milliseconds timeout) {
  return RetireUntil(*state_, std::chrono::steady_clock::now() + timeout);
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
