// The fiscal-drive state service: answers "fm.info.state.<terminal id>" with what the state
// store knows of the drive (BSON `FiscalDriveStateInfo`, or only an "error" header when the
// store fails) and passes "fm.flush.state.<terminal id>" to the store. It always answers pings.
//
// Thread safety: `Run` fills nothing after subscribing; questions are answered concurrently,
// so the store must allow concurrent calls.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "orvane/bus/pubsub/pubsub.h"
#include "orvane/bus/pubsub/subscription.h"
#include "orvane/fm/handler/handler.h"

namespace orvane::fm::app {

namespace pubsub = ::orvane::bus::pubsub;

struct App {
  std::shared_ptr<pubsub::Bus> Buz;
  std::chrono::milliseconds MessageProcessDeadline{0};  // not read
  bool UseTasks = false;
  bool UseQueue = false;
  std::string QueueName;
  bool Pingable = false;  // not read: pings are answered in any case
  std::string Metrics;    // listen address of the metrics endpoint; empty: none
  pubsub::Binds* AllBinds = nullptr;
  std::shared_ptr<handler::FMStateHandler> FMStateHandler;
  // The interrupt waited on; the process's own when absent.
  pubsub::Interrupt* Notifier = nullptr;

  // Serves until the interrupt.
  void Run();

  void fmInfoStateMsg(const pubsub::MessagePtr& m) const;
  void fmFlushStateMsg(const pubsub::MessagePtr& m) const;
};

}  // namespace orvane::fm::app
