// The service frame of the fourteen operator file processors: one `App` per service, filled by
// the starter with the service's row (`Service`) and the entry points; `Run` subscribes one
// callback per subject of the row, answers "ping" when `Pingable` (full-receipt9 always), and
// blocks until the interrupt; the run and the settings every bus service shares are the bus
// runner's (orvane/bus/runner).
//
// Callback, the same for every subject: log "request id: %v" (header "id") at trace level;
// decode the body as the service's request record (failure: warn "failed to unmarshal data:
// %v" and a reply with exactly one "error" header and no body; the entry point is not called);
// make the handler record from the header "client-tcp-addr" and the bus; call the subject's
// entry point; reply with the BSON response and no header (encoding failure: warn "failed to
// marshal data: %v" and the "error" header, no body); a failed `Respond` is logged at warn
// level as "failed to reply to nats: %v". A file the pipeline refuses is answered like any
// other: its `Err` and failure acknowledgement travel in the body. On every way out the time
// taken, cut to whole milliseconds, is observed in seconds in "method_process_duration_seconds"
// under the row's method label. Every failure report renders a stack
// (orvane/common/lib/stacktrace, which reads what it needs at the first report).
//
// Ownership: the starter owns the `App` for the life of the process; `Run` reads it and writes
// only `*AllBinds`, before subscribing. The callbacks hold their own share of what they use,
// so a message still in flight after `Run` returned touches nothing freed.
// Thread safety: callbacks run concurrently, one thread per message (two with `UseTasks`);
// they share only the bus, the entry points, the metric families and the logger.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "orvane/bus/pubsub/interrupt.h"
#include "orvane/bus/pubsub/pubsub.h"
#include "orvane/bus/pubsub/subscription.h"
#include "orvane/bus/runner/runner.h"
#include "orvane/common/lib/errors/errors.h"
#include "orvane/processor/frame/entries.h"
#include "orvane/processor/frame/table.h"

namespace orvane::processor::frame {

// The frame's clock: a monotonic time (a seam for tests).
using Clock = std::function<std::chrono::steady_clock::time_point()>;

struct App : ::orvane::bus::runner::Settings {
  std::chrono::nanoseconds MessageProcessDeadline{0};  // not read: a message's time is not bounded
  // The service this App runs: its row of the service tables.
  frame::Service Service = frame::Service::FullReceipt4;
  // The entry points; every subject of the service must be bound.
  std::shared_ptr<const EntryPoints> Entries;
  // Seams for tests: the clock of the duration (steady_clock when empty), and a failure forced
  // on the encoding of responses (none when empty or when it returns nil).
  frame::Clock Clock;
  std::function<errors::Error()> EncodeFault;

  // Serves until the interrupt. Refuses to start (no subscription made) when the bus is absent
  // or a subject of the service has no entry point.
  errors::Result<void> Run();

  // The callback of `row` on one delivered message, as `Run` subscribes it. `row` must be a row
  // of this service with a bound entry point.
  void Callback(const SubjectRow& row, const pubsub::MessagePtr& m) const;
  // Answers a request whose body cannot be decoded: one "error" header, no body.
  void sendResponse(const pubsub::MessagePtr& m, const errors::Error& err) const;
};

}  // namespace orvane::processor::frame
