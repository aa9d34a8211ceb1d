// The error collector: takes the one-way error reports published on its subjects (headers
// "trace-file-path", "client-tcp-addr", "error"; a text body) and stores each with its
// `SaveErrorHandler` below `ErrorsDir`, at the report's trace file path. Nothing is answered.
//
// A report is dropped, with a warning, when its trace file path is empty ("trace-file-path is
// not set"), holds ".." anywhere ("trace-file-path contains [..]"), begins with "/"
// ("trace-file-path starts with [/]") or holds NUL or another control character
// ("trace-file-path contains control characters"). A report that cannot be stored is logged
// ("failed to save error data: %v") and dropped. A report whose path is taken (a report is
// there already: the store never replaces one) is logged at error level with its path, client
// address and errors, counted in "error_report_collision_count", and dropped.
//
// The run and the settings it shares with every bus service are the bus runner's
// (orvane/bus/runner).
//
// Thread safety: `Run` makes the store and subscribes on its own thread; reports are handled on
// the delivering thread (on the in-process bus one per report), concurrently.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvane/bus/pubsub/pubsub.h"
#include "orvane/bus/runner/runner.h"
#include "orvane/common/lib/metrics/metrics.h"
#include "orvane/errors/handler/handler.h"

namespace orvane::errors::app {

namespace pubsub = ::orvane::bus::pubsub;
namespace metrics = ::orvane::common::lib::metrics;

// "error_report_collision_count" of the default registry (help "Error report collision count",
// no labels): reports not stored because their trace file exists.
metrics::Family& CollisionCount();

struct App : ::orvane::bus::runner::Settings {
  std::string ErrorsDir;
  std::vector<std::string> Subjects;

  // Collects until the interrupt.
  void Run();

  void errorSaveMsg(const pubsub::MessagePtr& m) const;

 private:
  std::optional<handler::SaveErrorHandler> seh;  // made by Run from ErrorsDir
};

}  // namespace orvane::errors::app
