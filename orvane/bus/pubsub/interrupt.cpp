#include "orvane/bus/pubsub/interrupt.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "orvane/common/lib/logger/logger.h"

namespace orvane::bus::pubsub {

namespace {

// The write end of the self-pipe the signal handler wakes the notifier thread through.
int signal_pipe_write = -1;

extern "C" void OnInterrupt(int) {
  const int saved = errno;
  const char b = 1;
  [[maybe_unused]] ssize_t n = ::write(signal_pipe_write, &b, 1);  // full pipe: already pending
  errno = saved;
}

}  // namespace

std::uint64_t Interrupt::Epoch() const {
  std::lock_guard l(mu_);
  return epoch_;
}

void Interrupt::Wait(std::uint64_t epoch) {
  std::unique_lock l(mu_);
  ++waiting_;
  cv_.notify_all();  // for WaitWaiting
  cv_.wait(l, [&] { return epoch_ > epoch || (stays_ && epoch_ > 0); });
  --waiting_;
}

void Interrupt::Notify() {
  std::lock_guard l(mu_);
  ++epoch_;
  cv_.notify_all();
}

int Interrupt::Waiting() const {
  std::lock_guard l(mu_);
  return waiting_;
}

bool Interrupt::WaitWaiting(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock l(mu_);
  return cv_.wait_for(l, timeout, [&] { return waiting_ >= n; });
}

void Interrupt::StartSignalThread() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    common::lib::logger::Fatalf("cannot make the interrupt pipe: errno %v", errno);
    return;
  }
  ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  signal_pipe_write = fds[1];
  std::thread([this, fd = fds[0]] {
    for (;;) {
      char buf[64];
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) Notify();
      else if (n < 0 && errno == EINTR) continue;
      else if (n <= 0) return;
    }
  }).detach();
  // Our own disposition, whatever was inherited (SIG_IGN under a script's "&" included).
  struct sigaction sa {};
  sa.sa_handler = OnInterrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

Interrupt& Interrupts() {
  static Interrupt* notifier = [] {
    auto* n = new Interrupt();  // never destroyed: its thread lives as long as the process
    n->stays_ = false;
    n->StartSignalThread();
    return n;
  }();
  return *notifier;
}

}  // namespace orvane::bus::pubsub
