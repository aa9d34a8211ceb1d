// The process-wide interrupt notifier that every bus service's `Run` blocks on.
//
// `Interrupts()` makes it on first use: it installs its own SIGINT handler (so an interrupt
// reaches it even when the process inherited SIGINT as ignored, as a job started with "&" by a
// script does) and starts the one thread that takes the signal. Each SIGINT, and each `Notify`
// (tests), wakes every waiter at once, so one interrupt ends all services of the process.
//
// A waiter takes the `Epoch` before it starts its work and waits for an interrupt after it, so
// an interrupt that comes while it is still subscribing is not lost.
//
// A notifier of one's own (constructed directly) takes no signal: only its `Notify` wakes its
// waiters. A starter that stops its services in an order of its own (the test server: first
// the requests in flight, then the services) gives them such a notifier, so that SIGINT reaches
// the starter alone. Its stop, once given, stays given: a `Wait` that begins after the `Notify`
// returns at once, whatever its epoch, so a service that comes to its wait late (still
// subscribing when the stop came) still ends. The process's notifier counts its interrupts
// instead: each SIGINT ends the waits begun before it (a later `Wait` waits for the next).
//
// Thread safety: every member may be called from any thread. The process's notifier is never
// destroyed; one's own must outlive its waiters.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace orvane::bus::pubsub {

class Interrupt {
 public:
  // A notifier of one's own, without signal handling.
  Interrupt() = default;
  Interrupt(const Interrupt&) = delete;
  Interrupt& operator=(const Interrupt&) = delete;

  // The interrupts counted so far.
  std::uint64_t Epoch() const;
  // Blocks until an interrupt comes after `epoch`; on a notifier of one's own also when one
  // came at any time (above).
  void Wait(std::uint64_t epoch);
  // Wakes every waiter as a SIGINT does.
  void Notify();
  // Threads blocked in Wait right now.
  int Waiting() const;
  // Blocks until at least `n` threads are blocked in Wait, at most `timeout`; true when they are.
  bool WaitWaiting(int n, std::chrono::milliseconds timeout) const;

 private:
  friend Interrupt& Interrupts();
  void StartSignalThread();

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;  // an interrupt, or a change of `waiting_`
  std::uint64_t epoch_ = 0;
  int waiting_ = 0;
  bool stays_ = true;  // a stop once given stays given (false for the process's notifier)
};

// The notifier of the process (made, with its SIGINT handling, on first use).
Interrupt& Interrupts();

}  // namespace orvane::bus::pubsub
