// `SubscribtionInfo` (the name is spelled so), the subscription manager of one running bus
// service, the ping answer, and `Run`, the one pattern every bus service's blocking `Run`
// follows.
//
// A manager counts the messages it delivered whose handler has not ended (`Handling`), so that
// a service ends only after them: `Run` unsubscribes, then waits until its handlers have ended.
// With `useTasks` a handler the system refuses a thread for runs on the delivering thread.
// With `TakeTurns` the handlers subscribed afterwards run in their turn (turns.h), each on a
// thread of its own whatever `useTasks` says.
//
// Ownership: a manager is owned by the `Run` of its service and lives exactly as long as it;
// its count is shared with the handlers it wraps.
// Thread safety: a manager has no lock; all its operations but `Handling` and `WaitHandled`
// run on the thread of that `Run` (subscriptions before the wait, `Unsubscribe` after it).
// With `useTasks` each delivered message is handled on a thread of its own (counted in
// `ServiceTasks()`), so a service's handlers run concurrently and whatever they share needs its
// own guard.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "orvane/bus/pubsub/interrupt.h"
#include "orvane/bus/pubsub/pubsub.h"
#include "orvane/bus/pubsub/turns.h"
#include "orvane/common/lib/osfile/osfile.h"

namespace orvane::bus::pubsub {

// The liveness subjects of `AddPongSubscription` (the bus's table: orvane/bus/bus/subjects.h).
inline constexpr std::string_view kPingSubject = "ping";
inline constexpr std::string_view kPongSubject = "pong";

// A service's listen addresses by role ("metrics", "validation", "bind", ...).
using Binds = std::map<std::string, std::string>;

class SubscribtionInfo {
 public:
  SubscribtionInfo(std::shared_ptr<Bus> buz, bool useTasks, bool useQueue, std::string queueName);

  // Subscribes `handler` under the manager's queue and task settings. A subscription the bus
  // refuses ends the process (the error at fatal level).
  void AddSubscription(std::string_view subject, Handler handler);
  // The same, always with a plain `Subscribe` whatever `useQueue` says: for subjects every
  // instance of a service must see.
  void AddSubscriptionNoQueue(std::string_view subject, Handler handler);
  // Answers every "ping" with a "pong" carrying the executable's name, the time the ping was
  // taken and one "binds" value "role@address" per entry of `allBinds`. An executable path
  // that cannot be had ends the process.
  void AddPongSubscription(const Binds& allBinds);
  // Logs "subscription: %v" at info level for each subscription, in the order made.
  void Print() const;
  // The handlers of the subscriptions made from now on run in their turn of `turns`.
  void TakeTurns(std::shared_ptr<Turns> turns) { turns_ = std::move(turns); }
  // Calls `Unsubscribe` of every subscription in order; errors are ignored and the list stays.
  void Unsubscribe();
  // Messages delivered through the subscriptions made with `AddSubscription` and
  // `AddSubscriptionNoQueue` whose handler has not ended.
  int Handling() const;
  // Blocks until no handler counted by `Handling` runs.
  void WaitHandled() const;

  const std::vector<SubscriptionPtr>& Subs() const { return subs_; }

  // The count behind `Handling`, shared with the handler wrappers.
  struct Flight;

 private:
  void Add(std::string_view subject, Handler handler, bool queue);

  std::shared_ptr<Bus> buz_;
  bool useTasks_;
  bool useQueue_;
  std::string queueName_;
  std::vector<SubscriptionPtr> subs_;
  std::shared_ptr<Flight> flight_;
  std::shared_ptr<Turns> turns_;
};

SubscribtionInfo NewSubscribtionInfo(std::shared_ptr<Bus> buz, bool useTasks, bool useQueue,
                                     std::string queueName);

// The last element of `path` (osfile): the pong's "name" is the executable's base name.
using ::orvane::common::lib::osfile::BaseName;

// A time as "2006-01-02 15:04:05.999999999" in local time: the fraction of the second with up
// to nine digits, trailing zeros dropped, and no "." when it is zero.
std::string PingTime(std::chrono::system_clock::time_point t);

// What one bus service hands to `Run`.
struct RunSettings {
  std::shared_ptr<Bus> Buz;
  bool UseTasks = false;
  bool UseQueue = false;
  std::string QueueName;
  bool Pingable = false;
  // The service's listen addresses; an empty map is used when absent.
  Binds* AllBinds = nullptr;
  // Registers the service's metric, records its address under "metrics" and starts the
  // endpoint; only for services with a metrics address.
  std::function<void(Binds&)> StartMetrics;
  // Subscribes every handler of the service.
  std::function<void(SubscribtionInfo&)> Subscribe;
  // The notifier waited on; the process's own when absent.
  Interrupt* Notifier = nullptr;
  // When set, the service's handlers run in their turn (`TakeTurns`).
  std::shared_ptr<::orvane::bus::pubsub::Turns> Turns;
};

// The blocking run of a bus service: make the binds map when absent, start the metrics, make
// the manager, subscribe, answer pings when `Pingable`, `Print`, wait for an interrupt, then
// `Unsubscribe`, wait until the handlers of the messages delivered before have ended
// (`WaitHandled`) and return. So a starter that gives the interrupt only once nothing calls
// the service any more may free what the handlers use as soon as `Run` returned.
void Run(const RunSettings& settings);

// The terminal id of a message delivered through a pattern ending in "*": the subject from the
// position of the pattern's "*" to its end ("" when there is none).
std::string TerminalIDFromSubject(const Message& m);

// A fresh request id for the "id" header: a random (version 4) UUID, 36 characters.
std::string NewRequestID();

}  // namespace orvane::bus::pubsub
