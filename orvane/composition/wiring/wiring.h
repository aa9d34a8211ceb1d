// The operator side in one process: the twenty services of the test server on one in-process
// bus, started in this order, each `Run` on a thread of its own. The composition stands above
// every service it starts; no service package includes it.
//
//    1  device gateway (gw/app)        the bus, `MessageProcessDeadline`, `Bind`, `ReadTimeout`,
//                                      `Listener`, AllowTestTerminalID, `MaxMessageSize`,
//                                      `WriteTimeout`, `MaxConnections`
//    2  operator API (api/app)         the bus, `MessageProcessDeadline`, tasks, the key
//                                      service, `SyncStateHandler`
//    3  legacy API (legacy-api/app)    the bus, `MessageProcessDeadline`, tasks, the same key
//                                      service
//    4  drive state (fm/app)           the bus, tasks, the state stub
//    5  file saver (sender/app)        the bus, tasks, a `SaveFileHandler` on `Storage`
//    6..19 processors                  zreport0..2, short-receipt0..2, full-receipt4..10,
//                                      full-receipt20: the bus, tasks, the entry points bound
//                                      in orvane/composition/processors, one `Turns` for all
//                                      of them as large as the processors the process may run
//                                      on (bus/pubsub/turns.h)
//   20  error collector (errors/app)   the bus, ErrorsDir `Storage` + "/errors", "error.>"
//
// Every other setting stays empty, false or zero: no metrics endpoints, no pings, no queues.
// A processor whose subjects are not all bound yet is not started (logged at warn level
// "processor %v is not started: %v"), so the rest runs without it.
//
// `Start` returns once every bus service has subscribed; the gateway starts accepting only then
// (a device that comes earlier waits in the listen queue), so every device connection is
// served. The bus services wait for the `Operator`'s own notifiers, not for the process's
// SIGINT (bus/pubsub/interrupt.h), so they keep serving until `Stop`; the gateway runs until
// `StopAccepting` closes its listener.
//
// Stopping in order (what the test server does on SIGINT):
//   1. `StopAccepting`: no new device connection is taken; devices not yet taken stay in the
//      listen queue and are refused with it, before anything of theirs is stored.
//   2. `Drain`: the requests in flight finish with every service still serving, so each taken
//      connection is answered as usual (status 0 with all its files stored). Near the end of
//      the bound (its last fifth, at most 1 s) the gateway's reads are cut: a device still
//      sending is refused without anything stored and a request read whole after it is not
//      sent on (gw/app `CutReads`). Half-way through that reserve the requests are cut
//      (bus/fanout `Cut`): one that has not begun storing its files is answered as failed with
//      nothing stored, at once, while one that has begun storing finishes (at most
//      `kStoresAtOnce` store at once; the next wait for their turn, so the cut waits for no
//      more). So what is stored is what is answered, and a device's resend stores no file
//      twice. `Drain` returns once
//      every connection is answered and no store runs: within the bound, or later only by
//      what the saves begun before the cut take (each at most `MessageProcessDeadline`).
//   3. `Stop`: the services end in the order of their callers, each only when nothing that
//      may call it runs any more: the API services once the gateway's connections have ended,
//      then the drive state service and the processors, then the file saver, then the error
//      collector. Each service ends after the handlers of its messages (pubsub `Run`), and
//      every service thread is joined; nothing they use is freed before.
//   Under overload the cut requests leave work behind that nobody waits for (processors busy
//   with files whose request was answered already): `Drain` tells it (false), and the caller
//   then ends the writing services alone (`StopWriters`) and ends the process at once, without
//   destructors, instead of `Stop`.
// The destructor does `Stop`.
//
// Ownership: `Operator` owns the service records, their notifiers, the cut and their threads;
// the caller owns the listener and shares it.
// Thread safety: `StopAccepting`, `Drain` and the accessors may be called from any thread;
// `Stop` and `StopWriters` from one thread.
#pragma once

#include <array>
#include <chrono>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "orvane/api/handler/sync_state.h"
#include "orvane/bus/fanout/fanout.h"
#include "orvane/bus/pubsub/interrupt.h"
#include "orvane/bus/pubsub/pubsub.h"
#include "orvane/common/lib/errors/errors.h"
#include "orvane/common/lib/netio/accept.h"
#include "orvane/fm/handler/handler.h"
#include "orvane/common/lib/secret/key_service.h"
#include "orvane/gw/app/app.h"
#include "orvane/test-server/service/local_bus.h"

namespace orvane::composition::wiring {

namespace errors = ::orvane::common::lib::errors;
namespace netio = ::orvane::common::lib::netio;
namespace service = ::orvane::test_server::service;

// The requests whose files are being stored at once (each stores all its files at once); the
// next wait for their turn.
inline constexpr int kStoresAtOnce = 4;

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
  // The gateway's frame cap, write deadline and bound on the device connections served at once.
  int MaxMessageSize = ::orvane::gw::app::kDefaultMaxMessageSize;
  std::chrono::milliseconds WriteTimeout = ::orvane::gw::app::kDefaultWriteTimeout;
  int MaxConnections = ::orvane::gw::app::kDefaultMaxConnections;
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
  // The cut the API services obey.
  const ::orvane::bus::fanout::Cut& RequestCut() const { return *cut_; }
  // The names of the services started, in start order ("gw", "api", ..., "zreport0", ...).
  const std::vector<std::string>& Started() const { return names_; }

  // Closes the device listener: the gateway takes no new connection and its `Run` returns.
  void StopAccepting();
  // Lets the requests in flight end, cutting the gateway's reads and then the requests near
  // the end of `timeout` (above). Returns once every device connection has ended and no store
  // step runs; true when nothing runs any more (no bus handler or service task).
  bool Drain(std::chrono::milliseconds timeout);
  // Stops accepting, ends the services in order (above) and joins every service thread.
  // Calling it again does nothing.
  void Stop();
  // For a process that ends at once after it (`_exit`), instead of `Stop`, after `Drain`:
  // gives the cut (when `Drain` did not), waits for the store steps, then ends the file saver
  // and the error collector after the handlers they run (so nothing is being written when it
  // returns), and joins them. The other services are left running.
  void StopWriters();
  // For the end of the process, after `Stop`: the worker threads of the gateway, the bus and the
  // services (process-wide: pubsub::ServiceTasks) end as soon as they are idle, so none is left
  // to end while the process tears its libraries down; true when none is left within `timeout`.
  bool Retire(std::chrono::milliseconds timeout);

 private:
  explicit Operator(Settings s) : settings_(std::move(s)) {}
  struct Services;
  // The services in the order they end, each ended once its callers have: the API services,
  // the drive state service and the processors, the file saver, the error collector.
  enum Stage { kRequests, kWork, kStore, kErrors, kStages };
  // Notifies the `stages` and joins their threads.
  void EndStages(std::initializer_list<Stage> stages);
  // Waits until nothing runs (gateway connections, bus handlers, service tasks), at most until
  // `until`; true when nothing does.
  bool Idle(std::chrono::steady_clock::time_point until) const;

  Settings settings_;
  // What the services of each stage wait for; they outlive the threads.
  std::array<std::unique_ptr<::orvane::bus::pubsub::Interrupt>, kStages> stops_;
  std::array<std::vector<std::thread>, kStages> threads_;
  std::shared_ptr<::orvane::bus::fanout::Cut> cut_;
  std::shared_ptr<::orvane::gw::app::App> gateway_;
  std::thread gatewayThread_;
  std::shared_ptr<Services> services_;
  std::vector<std::string> names_;
  bool stopped_ = false;
  bool writersStopped_ = false;
};

}  // namespace orvane::composition::wiring
