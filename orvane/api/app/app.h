// The operator API service: the bus service behind the device gateway for message formats 6
// and 5. It answers "message6.request" and "message5.request" (a BSON `Request`, replied with a
// BSON `Response`) by running a fresh `MessageRequestHandler` per message; the two subjects are
// handled alike, the request's `Version` telling the processors and the metrics the format.
// Every request message gets exactly one reply: the `Response`, or only an "error" header with
// the failure's text (a body that is not a `Request`, a failed `Handle`, a reply that cannot be
// encoded), which the gateway counts as a failed request.
//
// Settings: `FMStateManage` keeps the table of pending lock changes (made by `Run`, which also
// puts the table's hook into `SyncStateHandler`, replacing any hook given) and subscribes its
// five lock subjects; `Metrics` serves "/metrics" (the process's default registry) and
// `Validation` the JSON-RPC validation API ("/rpc/validation") on their addresses, each on a
// thread of its own, recorded in `AllBinds` as "metrics" and "validation"; `Pingable` answers
// pings with those binds. The run and the settings every bus service shares are the bus
// runner's (orvane/bus/runner); the lock subjects follow the ping answer, never queued.
//
// Thread safety: `Run` fills the record before it subscribes anything; afterwards the handlers
// only read it, concurrently (the in-process bus runs each message on a thread of its own, and
// `UseTasks` adds one more). The key service, the hook and the lock table must allow that.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "orvane/api/handler/fm_state.h"
#include "orvane/api/handler/sync_state.h"
#include "orvane/bus/bus/records.h"
#include "orvane/bus/fanout/fanout.h"
#include "orvane/bus/pubsub/pubsub.h"
#include "orvane/bus/runner/runner.h"
#include "orvane/common/lib/errors/errors.h"
#include "orvane/common/lib/secret/key_service.h"

namespace orvane::api::app {

namespace pubsub = ::orvane::bus::pubsub;

struct App : ::orvane::bus::runner::Settings {
  std::chrono::milliseconds MessageProcessDeadline{0};  // every Call of request handling
  bool FMStateManage = false;
  // The lock table; made by `Run` when `FMStateManage` is set, absent otherwise.
  std::shared_ptr<handler::FMStateHandler> FMStateHandler;
  std::shared_ptr<::orvane::common::lib::secret::KeyService> KeyService;
  std::string Validation;  // listen address of the validation API; empty: none
  // The sync-state hook; may be empty. Replaced by the lock table's with `FMStateManage`.
  handler::SyncStateHandler SyncStateHandler;
  // The cut of a stop (orvane/bus/fanout): requests not storing when it is given store nothing.
  // May be null: never cut.
  std::shared_ptr<::orvane::bus::fanout::Cut> Cut;

  // Serves until the interrupt. The metrics and validation threads are not stopped.
  void Run();

  void message6RequestMsg(const pubsub::MessagePtr& m) const;
  void message5RequestMsg(const pubsub::MessagePtr& m) const;
  // Replies to `m` with `response` as body, or with `err`'s text as the only "error" header.
  void sendResponse(const pubsub::MessagePtr& m, const std::optional<::orvane::bus::bus::Response>& response,
                    const ::orvane::common::lib::errors::Error& err) const;

 private:
  void requestMsg(const pubsub::MessagePtr& m) const;
};

}  // namespace orvane::api::app
