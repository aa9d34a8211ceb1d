// The operator side in one process: the twenty services of the test server on one in-process
// bus, started in this order, each `Run` on a thread of its own:
//
//    1  device gateway (gw/app)        the bus, `MessageProcessDeadline`, `Bind`, `ReadTimeout`,
//                                      `Listener`, AllowTestTerminalID, `MaxMessageSize`,
//                                      `WriteTimeout`
//    2  operator API (api/app)         the bus, `MessageProcessDeadline`, tasks, the key
//                                      service, `SyncStateHandler`
//    3  legacy API (legacy-api/app)    the bus, `MessageProcessDeadline`, tasks, the same key
//                                      service
//    4  drive state (fm/app)           the bus, tasks, the state stub
//    5  file saver (sender/app)        the bus, tasks, a `SaveFileHandler` on `Storage`
//    6..19 processors                  zreport0..2, short-receipt0..2, full-receipt4..10,
//                                      full-receipt20: the bus, tasks, the entry points bound
//                                      in orvane/processor/services
//   20  error collector (errors/app)   the bus, ErrorsDir `Storage` + "/errors", "error.>"
//
// Every other setting stays empty, false or zero: no metrics endpoints, no pings, no queues.
// A processor whose subjects are not all bound yet is not started (logged at warn level
// "processor %v is not started: %v"), so the rest runs without it.
//
// `Start` returns once every bus service has subscribed (they wait for the interrupt), so a
// device connection made right after it is served; an interrupt while they start ends that
// wait at once. The bus services wait for the process's
// interrupt (SIGINT, bus/pubsub/interrupt.h) and unsubscribe when it comes; the gateway runs
// until `StopAccepting` closes its listener.
//
// Stopping on interrupt: `StopAccepting` (no new device connection is taken), then `Drain`
// (the connections and bus messages in flight end, bounded), then `Stop` (joins every service
// thread, sending the interrupt itself until each has returned). The destructor does `Stop`.
//
// Ownership: `Operator` owns the service records and their threads; the caller owns the
// listener and shares it. One `Operator` at a time per process (the bus services share the
// process's interrupt).
// Thread safety: `StopAccepting`, `Drain` and the accessors may be called from any thread;
// `Stop` from one thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "orvane/api/handler/sync_state.h"
#include "orvane/bus/pubsub/pubsub.h"
#include "orvane/common/lib/errors/errors.h"
#include "orvane/common/lib/netio/accept.h"
#include "orvane/fm/handler/handler.h"
#include "orvane/common/lib/secret/key_service.h"
#include "orvane/gw/app/app.h"
#include "orvane/test-server/service/local_bus.h"

namespace orvane::test_server::wiring {

namespace errors = ::orvane::common::lib::errors;
namespace netio = ::orvane::common::lib::netio;

struct Settings {
  // The device listener, made by the caller on `Bind`; required.
  std::shared_ptr<netio::Listener> Listener;
  // The device address text as the caller was given it (the gateway's `Bind`); required.
  std::string Bind;
  // The gateway's read deadline per connection, counted from the accept.
  std::chrono::milliseconds ReadTimeout{std::chrono::seconds(30)};
  // How long the gateway and the two API services wait for their bus replies.
  std::chrono::milliseconds MessageProcessDeadline{std::chrono::seconds(30)};
  // The storage directory of the file saver and the error collector; required.
  std::string Storage = "storage";
  // The operator API's sync-state hook (the test server's page); may be empty.
  ::orvane::api::handler::SyncStateHandler SyncStateHandler;
  // The gateway's frame cap and write deadline.
  int MaxMessageSize = ::orvane::gw::app::kDefaultMaxMessageSize;
  std::chrono::milliseconds WriteTimeout = ::orvane::gw::app::kDefaultWriteTimeout;
  // The bus, the key service and the state stub; made when absent (a fresh in-process bus, the
  // test key service, the fixed drive state).
  std::shared_ptr<service::localBus> Bus;
  std::shared_ptr<::orvane::common::lib::secret::KeyService> KeyService;
  std::shared_ptr<::orvane::fm::handler::FMStateHandler> FMStateHandler;
};

class Operator {
 public:
  // Starts the twenty services. Fails, starting nothing, without a listener, with an empty
  // `Bind` ("bad listen value") or an empty `Storage` ("bad storage_dir value").
  static errors::Result<std::unique_ptr<Operator>> Start(Settings settings);
  ~Operator();
  Operator(const Operator&) = delete;
  Operator& operator=(const Operator&) = delete;

  const std::shared_ptr<service::localBus>& Bus() const { return settings_.Bus; }
  // The device listener's bound address ("127.0.0.1:41234").
  std::string Addr() const { return settings_.Listener->Addr(); }
  // The gateway record (its connection count and wait).
  const ::orvane::gw::app::App& Gateway() const { return *gateway_; }
  // The names of the services started, in start order ("gw", "api", ..., "zreport0", ...).
  const std::vector<std::string>& Started() const { return names_; }

  // Closes the device listener: the gateway takes no new connection and its `Run` returns.
  void StopAccepting();
  // Waits until the gateway's connections and the bus's handler threads have ended, at most
  // `timeout` in all; true when nothing runs any more.
  bool Drain(std::chrono::milliseconds timeout);
  // Stops accepting, wakes the bus services still waiting (the process's interrupt) and joins
  // every service thread. Calling it again does nothing.
  void Stop();

 private:
  explicit Operator(Settings s) : settings_(std::move(s)) {}
  struct Services;

  Settings settings_;
  std::shared_ptr<::orvane::gw::app::App> gateway_;
  std::shared_ptr<Services> services_;
  std::vector<std::string> names_;
  std::vector<std::thread> threads_;
  bool stopped_ = false;
};

}  // namespace orvane::test_server::wiring
