// The legacy API service: answers the gateway's requests for device messages of formats 3 and 4
// ("message3.request", "message4.request", BSON `LegacyMessage`). Each request gets a fresh
// `LegacyMessageRequestHandler`, which tells the formats apart by `Version`; the reply goes back
// as BSON, a failure as its text in the "error" header with no body (a body that is not a
// `LegacyMessage` included). Each request's time is observed in "method_process_duration_seconds"
// under "process_message".
//
// Optional, by address: the "/metrics" endpoint (`Metrics`) and the fiscal-sign validation
// service (`Validation`, "/rpc/validation", with a 5 s state deadline); failures to serve them
// are logged and leave the bus handling running. Pings are answered when `Pingable` is set. The
// run and the settings every bus service shares are the bus runner's (orvane/bus/runner).
//
// Thread safety: `Run` fills `AllBinds` before subscribing and nothing afterwards; with
// `UseTasks` requests are handled concurrently and share only these settings (read only), the
// bus, the key service and the metrics.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "orvane/bus/bus/records.h"
#include "orvane/bus/fanout/fanout.h"
#include "orvane/bus/pubsub/pubsub.h"
#include "orvane/bus/runner/runner.h"
#include "orvane/common/lib/errors/errors.h"
#include "orvane/common/lib/secret/key_service.h"

namespace orvane::legacy_api::app {

namespace pubsub = ::orvane::bus::pubsub;
namespace errors = ::orvane::common::lib::errors;

struct App : ::orvane::bus::runner::Settings {
  std::chrono::milliseconds MessageProcessDeadline{0};  // deadline of every bus request of a handler
  std::shared_ptr<::orvane::common::lib::secret::KeyService> KeyService;
  std::string Validation;  // listen address of the validation service; empty: not started
  // The cut of a stop (orvane/bus/fanout): messages not storing when it is given store nothing.
  // May be null: never cut.
  std::shared_ptr<::orvane::bus::fanout::Cut> Cut;

  // Serves until the interrupt, then unsubscribes and returns.
  void Run();

  // The handlers of "message3.request" and "message4.request"; they are the same.
  void message3RequestMsg(const pubsub::MessagePtr& m) const;
  void message4RequestMsg(const pubsub::MessagePtr& m) const;

  // Responds to `req` with the reply or the failure (exactly one of them is given).
  void sendResponse(const pubsub::MessagePtr& req, const ::orvane::bus::bus::LegacyMessage* reply,
                    const errors::Error* err) const;

 private:
  void handle(const pubsub::MessagePtr& m) const;
};

}  // namespace orvane::legacy_api::app
