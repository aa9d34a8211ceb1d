// `localBus`, the in-process bus that carries every message between the operator services the
// test server runs in one process.
//
// It keeps a table of subscribed subjects and binds each message to a matching handler when
// the message is made (`Message`): a subscription made later is not seen by that message and
// an `Unsubscribe` in between does not stop its delivery. Every `Send` and `Call` runs the
// handler on a new thread; no queue, no history, nothing on disk. `Unsubscribe` returns once
// the handler calls of the deliveries already sent to it have returned, so a service that
// unsubscribes and then waits for the handlers it has counted misses none. Queue groups collapse into
// plain subscriptions, one handler per subject text (a later `Subscribe` on the same text
// replaces the earlier one).
//
// Matching a subject: an exact entry wins; otherwise any entry whose pattern matches part by
// part, "*" standing for one part (an empty one too) and ">" for the rest; a pattern of n parts
// also takes subjects with more parts whose first n match, never subjects with fewer parts.
//
// `Call` hands the reply over through a one-place slot owned jointly by the caller and the
// handler's thread: the first `Respond` fills it, a second is dropped, and one after the caller
// gave up stays in the slot and goes with it. A null reply is refused, so `Call` never hands
// its caller a null message. `Ask` delivers as `Call` does and leaves the wait to its result,
// which also gives up when its stop is requested ("call given up at the stop for subject: %v").
//
// Ownership and lifetime: `NewLocalBus` returns a shared bus. Messages, subscriptions and
// handler threads keep what they need alive themselves; the bus counts its running handler
// threads, and `Wait` lets a test or the test server's drain wait, bounded, until they ended.
// Thread safety: the subject table is guarded by a reader-writer lock; no handler runs under it.
#pragma once

#include <chrono>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "orvane/bus/pubsub/pubsub.h"
#include "orvane/bus/pubsub/tasks.h"
#include "orvane/common/lib/errors/errors.h"

namespace orvane::test_server::service {

namespace errors = ::orvane::common::lib::errors;
namespace pubsub = ::orvane::bus::pubsub;

inline const errors::ErrorFactory ErrNoHandler = errors::ErrorMessage("no handler for subject");
inline const errors::ErrorFactory ErrCallTimeout = errors::ErrorMessage("timeout reached when calling subject");
inline const errors::ErrorFactory ErrCallStopped = errors::ErrorMessage("call given up at the stop for subject");

struct localHandler;

class localBus : public pubsub::Bus, public std::enable_shared_from_this<localBus> {
 public:
  pubsub::MessagePtr Message(std::string_view subject) override;
  errors::Result<pubsub::SubscriptionPtr> QueueSubscribe(std::string_view subject, std::string_view queue,
                                                         pubsub::Handler handler) override;
  errors::Result<pubsub::SubscriptionPtr> Subscribe(std::string_view subject, pubsub::Handler handler) override;

  // Handler threads started by `Send` and `Call` that have not ended yet.
  int Running() const { return tasks_.Running(); }
  // Waits until no handler thread runs, at most `timeout`; true when none runs.
  bool Wait(std::chrono::milliseconds timeout) const { return tasks_.Wait(timeout); }
  // For the end of the process: the handler threads end as soon as they are idle
  // (pubsub::Tasks::Retire); true when none is left within `timeout`.
  bool Retire(std::chrono::milliseconds timeout) { return tasks_.Retire(timeout); }

  // The table and the thread counter, shared with the subscriptions and messages of the bus.
  struct Core {
    mutable std::shared_mutex lock;
    std::unordered_map<std::string, std::shared_ptr<localHandler>> handlers;
    pubsub::Tasks tasks;
  };

 private:
  friend std::shared_ptr<localBus> NewLocalBus();

  localBus();
  std::shared_ptr<Core> core_;
  pubsub::Tasks& tasks_;
};

std::shared_ptr<localBus> NewLocalBus();

// Whether `err` is the bus's failure `sentinel` ("no handler for subject: %v", "timeout reached
// when calling subject: %v"), whatever subject it names.
bool IsSubjectError(const errors::Error& err, const errors::ErrorFactory& sentinel);

}  // namespace orvane::test_server::service
