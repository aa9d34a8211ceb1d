// `Turns`: at most `n` handlers run at once; the others wait for their turn in the order they
// came, holding no thread while they wait. The services whose handlers are long computations
// and call nothing (the file processors) share one, sized to the processors the process may
// run on, so that however many messages come at once only that many handlers compete for the
// processors: the threads that answer devices and store files still get a processor at once,
// and the requests that came first are served first instead of all of them together.
//
// Thread safety: every member may be called from any thread. Made shared (`New`); the threads
// running its handlers hold it.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace orvane::bus::pubsub {

class Turns : public std::enable_shared_from_this<Turns> {
 public:
  // At most `n` at once (at least 1).
  static std::shared_ptr<Turns> New(int n);
  Turns(const Turns&) = delete;
  Turns& operator=(const Turns&) = delete;

  // Runs `handler` in its turn on a thread of `ServiceTasks()` (the thread that ends a turn
  // takes the next handler waiting). A handler the system refuses a thread for runs on the
  // calling thread.
  void Go(std::function<void()> handler);
  // Handlers waiting for their turn now.
  std::size_t Waiting() const;

 private:
  explicit Turns(int n);
  // Runs `handler`, then the handlers waiting, until none waits; then the turn is free.
  void Run(std::function<void()> handler);

  mutable std::mutex mu_;
  int free_;
  std::deque<std::function<void()>> waiting_;  // oldest first
};

// The processors this process may run on (its CPU affinity), at least 1.
int UsableProcessors();

}  // namespace orvane::bus::pubsub
