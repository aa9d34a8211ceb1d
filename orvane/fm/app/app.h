// The fiscal-drive state service: answers "fm.info.state.<terminal id>" with what the state
// store knows of the drive (BSON `FiscalDriveStateInfo`, or only an "error" header when the
// store fails) and passes "fm.flush.state.<terminal id>" to the store. It always answers pings
// (`Pingable` is not read). The run, the metrics endpoint and the rest of the settings are the
// bus runner's (orvane/bus/runner).
//
// Thread safety: `Run` fills nothing after subscribing; questions are answered concurrently,
// so the store must allow concurrent calls.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "orvane/bus/pubsub/pubsub.h"
#include "orvane/bus/runner/runner.h"
#include "orvane/fm/handler/handler.h"

namespace orvane::fm::app {

namespace pubsub = ::orvane::bus::pubsub;

struct App : ::orvane::bus::runner::Settings {
  std::chrono::milliseconds MessageProcessDeadline{0};  // not read
  std::shared_ptr<handler::FMStateHandler> FMStateHandler;

  // Serves until the interrupt.
  void Run();

  void fmInfoStateMsg(const pubsub::MessagePtr& m) const;
  void fmFlushStateMsg(const pubsub::MessagePtr& m) const;
};

}  // namespace orvane::fm::app
