// The device gateway: the operator's TCP front door for devices.
//
// Every device exchange is one TCP connection with one request frame and one answer frame; the
// frame's first byte is its message format. `Run` accepts connections on the listener its
// starter made, each served on a thread of its own, at most `MaxConnections` at once (the
// bound, below):
//
//   - an address on the block list is closed at once, unread ("blocked");
//   - the read deadline is set once, at accept, to the accept time plus `ReadTimeout`; it
//     covers the version byte and the whole frame the handler reads (a device still sending
//     when it passes is refused by the handler: status 101 for formats 5 and 6);
//   - no first byte before the deadline (silence, reset, close) ends the connection
//     ("read-error", logged at debug level "failed to read from %s: %s");
//   - bytes 3, 4, 5 and 6 go to the handler of that format (orvane/gw/handler), whose answer is
//     written under `WriteTimeout` and whose frames are capped by `MaxMessageSize` (by default
//     only by each format's own limit: the readers hold the bytes received, not the length
//     announced); its result is the close reason;
//   - any other byte is closed unanswered ("unsupported-version", logged at debug level
//     "unsupported version read from %s: %d") and published on "ip.stats" with "ip-addr" and
//     "closed-by".
//
// The bound. At the bound the gateway takes the next device from the listen queue and makes
// room for it by displacing a stalled connection, so peers that connect, send a little and stop
// cannot lock good devices out for their read deadline. A connection has stalled when a read of
// its request has waited `kStallBeforeDisplace` (250 ms) or longer for the device's next bytes.
// Of the stalled connections still reading their request, the one that received the fewest
// bytes is displaced, of equals the one that has waited longest: its read fails at once with
// ErrDisplaced (formats 5 and 6 answer 101, as at a cut; nothing of its request is sent on), it
// is closed with the reason "displaced" (logged at debug level "displaced %s at the connection
// bound: %d bytes received, then none for %d ms"), and the device taken has its slot at once
// (a displaced connection ends beside it; while 64 of them are still ending, the next waits for
// one). Until a connection has stalled or ended the device taken waits, unserved, and further
// devices wait in the listen queue: a flood of connections costs at most the bound and 64
// connections ending (threads and descriptors), and one descriptor more. The rule is fair to
// devices that send:
//
//   - a device that is sending (its bytes come at least every 250 ms) is never displaced, and
//     neither is a request read whole (sent on, or being answered);
//   - the newest connection does not always win: it displaces only a connection that has
//     stalled, and a connection just taken has not (its first read starts the 250 ms);
//   - of the stalled, a device that has sent more of its frame outlasts one that sent a header
//     and stopped, and of equals the older goes first, so stalled peers that reopen their
//     connections take their slots from each other; a good device behind k x bound of them in
//     the listen queue waits about k x 250 ms;
//   - a connection that is not displaced keeps its read deadline.
//
// The gateway closes every connection itself and counts it: "lb_closed_connection_count"
// {backend="gw", by=<close reason>}, "lb_connection_handle_duration_seconds",
// "messages_version_count" {version="3".."6" or "other"} for every version byte read, and
// "lb_accept_connection_fail_count" for failed accepts. The four families are counted always and
// exported on the gateway's own endpoint only.
//
// A failed accept is counted, logged at warn level "failed to accept: %s" and tried again after
// a back-off of 5 ms doubling up to 1 s (reset by the next accepted connection), so running out
// of descriptors costs a few tries a second. Closing the listener (`Listener->Close()`) ends
// `Run` at once (also while it waits at the bound: the device taken then is closed unserved);
// connections already accepted run to their end (`Wait`).
//
// Stopping in order: close the listener, let the connections in flight finish (`Wait`), and
// when they must be hurried, `CutReads`: a connection still reading its request then fails its
// read as at its read deadline (formats 5 and 6 answer 101), and a request read whole after the
// cut is not sent on (closed unanswered, "<format>-request-send-error"); so nothing of such a
// request is stored, and the device sends it again whole. Requests already sent on run to their
// end and are answered as usual.
//
// With `Metrics` set, an HTTP endpoint on that address serves "/metrics" (the default registry
// and the gateway's families), "/block" and "/debug" (the address lists, orvane/gw/api); it
// logs "starting metrics api: %v" at info level, and when it cannot serve, "failed to serve
// http metrics api: %v" at warn level and the gateway goes on without it. `Run` shuts it down
// when it returns. With `Pingable` it answers bus pings with `AllBinds` ("bind" and, with an
// endpoint, "metrics").
//
// Ownership: the starter owns the `App` and the listener; `Run` reads the settings once. The
// connection threads hold their own share of the handlers, so an `App` may go before them.
// Thread safety: `Run` runs on one thread; `Wait`, `Running` and the list functions may be
// called from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>

#include "orvane/bus/pubsub/pubsub.h"
#include "orvane/bus/pubsub/subscription.h"
#include "orvane/bus/pubsub/tasks.h"
#include "orvane/common/lib/errors/errors.h"
#include "orvane/common/lib/metrics/metrics.h"
#include "orvane/common/lib/netio/accept.h"
#include "orvane/gw/api/api.h"
#include "orvane/gw/handler/handler.h"

namespace orvane::gw::app {

namespace errors = ::orvane::common::lib::errors;
namespace metrics = ::orvane::common::lib::metrics;
namespace netio = ::orvane::common::lib::netio;
namespace pubsub = ::orvane::bus::pubsub;

// The frame-size cap: none beyond each format's own (2,097,151 bytes of TLV value for formats 5
// and 6, 16,711,425 bytes of record data for 3 and 4, whose batches of 128 entries reach
// 8,388,480): the readers hold the bytes received, never the length announced.
inline constexpr int kDefaultMaxMessageSize = 0;
// Device connections served at once.
inline constexpr int kDefaultMaxConnections = 1000;
// How long a read of a request waits for the device's next bytes before its connection counts
// as stalled, and may be displaced at the bound.
inline constexpr std::chrono::milliseconds kStallBeforeDisplace{250};
inline constexpr std::chrono::milliseconds kDefaultWriteTimeout = ::orvane::gw::handler::kDefaultWriteTimeout;

// The read failure of a connection displaced at the bound.
inline const errors::ErrorFactory ErrDisplaced = errors::ErrorMessage("displaced at the connection bound");

struct App {
  std::shared_ptr<pubsub::Bus> Buz;
  // Given to every handler: the timeout of a connection's bus request.
  std::chrono::milliseconds MessageProcessDeadline{0};
  bool Pingable = false;
  // host:port of the endpoint for metrics and address lists; empty: no endpoint.
  std::string Metrics;
  // The addresses by role for the ping answer; an empty map is used when absent.
  pubsub::Binds* AllBinds = nullptr;
  // The device address (the starter listens on it); must not be empty.
  std::string Bind;
  // How long after the accept a connection's reads may go on.
  std::chrono::milliseconds ReadTimeout{0};
  // The listening socket, made and closed by the starter.
  std::shared_ptr<netio::Listener> Listener;
  // Given to every handler: requests of the test terminal id are served.
  bool AllowTestTerminalID = false;
  // Given to every handler: the cap on a frame (orvane/gw/handler/handler.h maxMessageSize).
  int MaxMessageSize = kDefaultMaxMessageSize;
  // Given to every handler: the write deadline of the answer.
  std::chrono::milliseconds WriteTimeout = kDefaultWriteTimeout;
  // Device connections served at once; at it a stalled connection makes room for the next
  // device (see above). 0 or less: kDefaultMaxConnections.
  int MaxConnections = kDefaultMaxConnections;
  // Seam for tests: the accept call (the listener's own when empty).
  std::function<errors::Result<int>(netio::Listener&)> Accept;

  // Serves until the listener is closed. An empty `Bind` ends the process (fatal "specify the
  // address to listen on with -bind"); a missing listener is logged and returns at once.
  void Run();

  // Serves one accepted connection to its end and closes it.
  void handleConnection(int fd) const;

  // Connection threads still running.
  int Running() const { return conns_.Running(); }
  // Waits until every connection thread ended, at most `timeout`; true when none runs.
  bool Wait(std::chrono::milliseconds timeout) const { return conns_.Wait(timeout); }
  // Ends the reading of the connections in flight and sends no more requests on (see above);
  // for good: meant for the stop, after the listener was closed.
  void CutReads();
  // For the end of the process: the connection threads waiting for their next connection end
  // now (pubsub::Tasks::Retire); true when none is left within `timeout`.
  bool Retire(std::chrono::milliseconds timeout) { return conns_.Retire(timeout); }

  // What the connection threads share (the handlers of the four formats), made by `Run`.
  struct Handlers;
  // The connections in flight: the slots of the bound, the connections still reading and how
  // far their reading got.
  struct Flight;

 private:
  std::shared_ptr<const Handlers> handlers_;
  std::shared_ptr<Flight> flight_ = MakeFlight();
  pubsub::Tasks conns_;

  static std::shared_ptr<Flight> MakeFlight();
};

// The process-wide address lists and their one lock (empty at start, kept in memory only).
std::shared_mutex& ListLock();
api::IPList& BlockList();
api::IPList& DebugList();
// Whether the device IP text `ip` is on the block list (read lock).
bool blocked(const std::string& ip);

// The gateway's four families, counted always; exported on the gateway's endpoint.
metrics::Registry& Registry();
metrics::Family& AcceptConnectionFailCount();  // "lb_accept_connection_fail_count"
metrics::Family& ConnectionHandleDuration();   // "lb_connection_handle_duration_seconds"
metrics::Family& MessagesVersionCount();       // "messages_version_count" {version}
metrics::Family& ClosedConnectionCount();      // "lb_closed_connection_count" {backend, by}

}  // namespace orvane::gw::app
