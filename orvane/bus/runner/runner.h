// The run of a bus service: what every service of the operator side does the same way, so that
// each says only what is its own (its subjects, its other endpoints, whether it always answers
// pings).
//
// `Run` blocks: it takes the notifier's epoch, makes the binds map when `AllBinds` is absent,
// starts the metrics endpoint when `Metrics` is set (recorded as "metrics") and then the
// service's other endpoints, subscribes the service's subjects under the queue and task
// settings, answers "ping" when `Pingable` (or the service always does), subscribes what
// follows the ping answer, logs every subscription ("subscription: %v", in the order made),
// waits for an interrupt after the epoch, unsubscribes everything, waits until the handlers of
// the messages it took have ended, and returns.
//
// A service's `App` derives from `Settings` and adds only its own settings; its `Run` calls
// `runner::Run(*this, {...})`.
//
// Ownership: `Run` reads both records for as long as it runs and writes only `*AllBinds`,
// before subscribing; what a handler uses after `Run` returned must be held by the handler.
// Thread safety: as pubsub's subscription manager (subscription.h): all of `Run` happens on the
// calling thread; with `UseTasks` every delivered message runs on a thread of its own.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "orvane/bus/pubsub/interrupt.h"
#include "orvane/bus/pubsub/pubsub.h"
#include "orvane/bus/pubsub/subscription.h"

namespace orvane::bus::runner {

namespace pubsub = ::orvane::bus::pubsub;

// What a bus service is started with, whatever the service.
struct Settings {
  std::shared_ptr<pubsub::Bus> Buz;
  bool UseTasks = false;  // each delivered message on a thread of its own (pubsub::ServiceTasks)
  bool UseQueue = false;  // the service's subjects in queue group `QueueName`
  std::string QueueName;
  bool Pingable = false;
  std::string Metrics;  // listen address of the metrics endpoint; empty: none
  // Listen addresses by role, reported in pong answers; an empty map is used when absent.
  pubsub::Binds* AllBinds = nullptr;
  // The interrupt waited on; the process's own when absent.
  pubsub::Interrupt* Notifier = nullptr;
  // When set, each handler runs in its turn of these (pubsub/turns.h), which services whose
  // handlers compute long and call nothing share.
  std::shared_ptr<pubsub::Turns> Turns;
};

// An endpoint of a service besides the metrics one, served on an address of its own.
struct Endpoint {
  std::string Role;     // its key in the binds ("validation")
  std::string Address;  // its listen address; empty: not started
  // Starts it on the address (on a thread of its own) and returns.
  std::function<void(const std::string& address)> Start;
};

// What a service says of its own.
struct Service {
  // Started in order after the metrics endpoint, those with an address, each recorded in the
  // binds under its role.
  std::vector<Endpoint> Endpoints;
  // Subscribes the service's subjects.
  std::function<void(pubsub::SubscribtionInfo&)> Subscribe;
  // Subscribes, after the ping answer, the subjects the service lists last; optional.
  std::function<void(pubsub::SubscribtionInfo&)> AfterPing;
  // Pings are answered whatever `Pingable` says.
  bool AlwaysPing = false;
};

// Serves until the interrupt (above).
void Run(const Settings& settings, const Service& service);

}  // namespace orvane::bus::runner
