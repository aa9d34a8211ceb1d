#include "orvane/gw/app/app.h"

#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "orvane/common/lib/httpserver/httpserver.h"
#include "orvane/common/lib/logger/logger.h"
#include "orvane/common/lib/netio/fd_stream.h"
#include "orvane/gw/handler/message3.h"
#include "orvane/gw/handler/message4.h"
#include "orvane/gw/handler/message5.h"
#include "orvane/gw/handler/message6.h"

namespace orvane::gw::app {

namespace httpserver = ::orvane::common::lib::httpserver;
namespace logger = ::orvane::common::lib::logger;
namespace handler = ::orvane::gw::handler;
namespace codec = ::orvane::common::lib::codec;

namespace {

using Clock = std::chrono::steady_clock;

// Displaced connections that may still be ending (their threads beyond the bound) before the
// gateway waits for one to end.
constexpr int kMaxLeaving = 64;

metrics::Family& Define(errors::Result<metrics::Family*> f) {
  if (!f) std::abort();  // the gateway's own registry: the definitions cannot conflict
  return **f;
}

// Made when the program starts.
[[maybe_unused]] metrics::Family& kAcceptFail = AcceptConnectionFailCount();
[[maybe_unused]] metrics::Family& kHandleDuration = ConnectionHandleDuration();
[[maybe_unused]] metrics::Family& kVersionCount = MessagesVersionCount();
[[maybe_unused]] metrics::Family& kClosedCount = ClosedConnectionCount();

// The endpoint of metrics and address lists, served on a thread of its own.
class Endpoint {
 public:
  explicit Endpoint(std::string address) {
    logger::Infof("starting metrics api: %v", address);
    httpserver::Options o;
    o.Workers = 2;  // the editors wait for the list lock
    auto s = httpserver::Server::Listen(address, o);
    if (!s) {
      logger::Warnf("failed to serve http metrics api: %v", s.error());
      return;
    }
    server_ = std::move(*s);
    server_->Handle("GET", "/metrics", [](const httpserver::Request&) {
      return httpserver::Response::Text(200, "text/plain; version=0.0.4; charset=utf-8",
                                        metrics::Registry::Default().Render() + Registry().Render());
    });
    api::Mount(*server_, "/debug", api::Api{&ListLock(), &DebugList()});
    api::Mount(*server_, "/block", api::Api{&ListLock(), &BlockList()});
    thread_ = std::thread([s = server_.get()] {
      if (errors::Error err = s->Serve(); !err.IsNil()) logger::Warnf("failed to serve http metrics api: %v", err);
    });
  }
  ~Endpoint() {
    if (server_) server_->Shutdown();
    if (thread_.joinable()) thread_.join();
  }
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

 private:
  std::unique_ptr<httpserver::Server> server_;
  std::thread thread_;
};

}  // namespace

struct App::Flight {
  // How far a connection's reading got.
  struct Progress {
    bool taken = false;              // holds a slot of the bound (Take)
    std::uint64_t bytes = 0;         // received so far
    bool waiting = false;            // a read waits for the device's next bytes
    Clock::time_point waitingSince;  // since when (while waiting)
    bool displaced = false;          // closed to make room at the bound; its slot is given up
    Clock::duration stalled{};       // how long it had waited then
  };

  std::mutex mu;
  std::condition_variable freed;
  int used = 0;                     // slots held: connections taken, not ended and not displaced
  int leaving = 0;                  // connections displaced and not yet ended
  bool cut = false;                 // CutReads was called
  std::unordered_set<int> reading;  // connections whose request has not been sent on
  std::unordered_map<int, Progress> progress;  // every connection being served, by descriptor
  bool watching = false;            // MakeRoom waits for a read to start waiting

  // For a connection taken while `max` connections hold their slots: waits until one ends or
  // stalls, and displaces a stalled one (see app.h). False when the listener was closed first
  // (its close wakes the wait).
  bool MakeRoom(const netio::Listener& l, int max) {
    std::unique_lock lock(mu);
    while (used >= max) {
      if (l.Closed()) return false;
      std::optional<Clock::time_point> next;  // when the next connection will have stalled
      if (leaving < kMaxLeaving) {
        const auto now = Clock::now();
        int victim = -1;
        const Progress* least = nullptr;
        for (const auto& [fd, p] : progress) {
          // A connection waiting for bytes still reads its request: none reads once it is sent on.
          if (!p.taken || !p.waiting || p.displaced) continue;
          if (now - p.waitingSince < kStallBeforeDisplace) {
            next = std::min(next.value_or(Clock::time_point::max()), p.waitingSince + kStallBeforeDisplace);
          } else if (least == nullptr || p.bytes < least->bytes ||
                     (p.bytes == least->bytes && p.waitingSince < least->waitingSince)) {
            victim = fd;
            least = &p;
          }
        }
        if (victim >= 0) {
          Progress& p = progress[victim];
          p.displaced = true;
          p.stalled = now - p.waitingSince;
          --used;
          ++leaving;
          ::shutdown(victim, SHUT_RD);  // its read ends at once
          continue;
        }
      }
      // A read that starts waiting now stalls after `next`; only without one is it news.
      watching = leaving < kMaxLeaving && !next;
      if (next) {
        freed.wait_until(lock, *next);
      } else {
        freed.wait(lock);
      }
      watching = false;
    }
    return true;
  }
  // Wakes MakeRoom to see the listener closed.
  void Wake() {
    std::lock_guard lock(mu);
    freed.notify_all();
  }
  // The loop's thread takes a slot for `fd` before its thread starts; `End` gives it back.
  void Take(int fd) {
    std::lock_guard lock(mu);
    ++used;
    progress[fd] = Progress{.taken = true};
  }
  // The connection's thread did not start: its slot goes back before `fd` is closed.
  void Drop(int fd) { (void)End(fd); }
  // A connection starts reading; one taken after the cut is cut at once.
  void Begin(int fd) {
    std::lock_guard lock(mu);
    reading.insert(fd);
    progress.try_emplace(fd);
    if (cut) ::shutdown(fd, SHUT_RD);
  }
  // A read of `fd` starts; false when the connection was displaced.
  bool StartRead(int fd) {
    std::lock_guard lock(mu);
    Progress& p = progress[fd];
    if (p.displaced) return false;
    p.waiting = true;
    p.waitingSince = Clock::now();
    if (watching) {
      watching = false;
      freed.notify_all();
    }
    return true;
  }
  // A read of `fd` ended with `n` bytes; false when the connection was displaced meanwhile.
  bool EndRead(int fd, std::size_t n) {
    std::lock_guard lock(mu);
    Progress& p = progress[fd];
    p.waiting = false;
    p.bytes += n;
    return !p.displaced;
  }
  // Whether the request of `fd` may be sent on; once it is, the cut no longer touches it.
  bool Admit(int fd) {
    std::lock_guard lock(mu);
    if (cut) return false;
    reading.erase(fd);
    return true;
  }
  // Before the descriptor is closed (its number may be reused at once): the connection's slot
  // is free; how far it got.
  Progress End(int fd) {
    std::lock_guard lock(mu);
    reading.erase(fd);
    auto node = progress.extract(fd);
    if (node.empty()) return Progress{};
    const Progress p = node.mapped();
    if (p.displaced) {
      --leaving;
    } else if (p.taken) {
      --used;
    }
    if (p.taken) freed.notify_all();
    return p;
  }
  // A shut reading side ends a blocked read at once with the end of the stream.
  void Cut() {
    std::lock_guard lock(mu);
    cut = true;
    for (int fd : reading) ::shutdown(fd, SHUT_RD);
  }
};

namespace {

// A connection's stream as its handler reads it: the flight follows every read, and a
// displaced connection reads nothing more.
class Tracked : public netio::FdStream {
 public:
  Tracked(int fd, App::Flight& flight) : netio::FdStream(fd), flight_(flight) {}

  codec::IOResult Read(std::span<std::uint8_t> buf) override {
    if (buf.empty()) return netio::FdStream::Read(buf);
    if (!flight_.StartRead(fd())) return {0, ErrDisplaced()};
    auto r = netio::FdStream::Read(buf);
    if (!flight_.EndRead(fd(), r.first)) return {0, ErrDisplaced()};
    return r;
  }

 private:
  App::Flight& flight_;
};

}  // namespace

std::shared_ptr<App::Flight> App::MakeFlight() { return std::make_shared<Flight>(); }

void App::CutReads() { flight_->Cut(); }

// What every connection thread needs, shared by them all and read-only.
struct App::Handlers {
  std::shared_ptr<pubsub::Bus> buz;
  std::shared_ptr<Flight> flight;
  std::chrono::milliseconds readTimeout;
  handler::Message3Handler m3h;
  handler::Message4Handler m4h;
  handler::Message6Handler m6h;
  handler::Message5Handler m5h;

  void Serve(int fd) const;
};

namespace {

std::shared_ptr<const App::Handlers> MakeHandlers(const App& a, std::shared_ptr<App::Flight> flight);

}  // namespace

void App::Handlers::Serve(int fd) const {
  const auto start = Clock::now();
  std::string reason = "normal";
  Tracked conn(fd, *flight);
  const handler::Peer peer = handler::PeerOf(conn);
  flight->Begin(fd);
  if (blocked(peer.IP)) {
    reason = "blocked";
  } else {
    conn.SetReadDeadline(start + readTimeout);
    std::uint8_t version = 0;
    auto r = conn.Read(std::span<std::uint8_t>(&version, 1));
    if (errors::Is(r.second, ErrDisplaced)) {
      // told below
    } else if (!r.second.IsNil()) {
      logger::Debugf("failed to read from %s: %s", peer.Addr, r.second);
      reason = "read-error";
    } else {
      switch (version) {
        case 3:
        case 4:
        case 5:
        case 6:
          MessagesVersionCount().Inc({std::to_string(version)});
          reason = version == 3   ? m3h.Handle(conn)
                   : version == 4 ? m4h.Handle(conn)
                   : version == 5 ? m5h.Handle(conn)
                                  : m6h.Handle(conn);
          break;
        default:
          MessagesVersionCount().Inc({"other"});
          logger::Debugf("unsupported version read from %s: %d", peer.Addr, version);
          reason = "unsupported-version";
          handler::PublishIPStats(*buz, peer.IP, reason);
          break;
      }
    }
  }
  if (const auto p = flight->End(fd); p.displaced) {
    logger::Debugf("displaced %s at the connection bound: %d bytes received, then none for %d ms", peer.Addr,
                   p.bytes, std::chrono::duration_cast<std::chrono::milliseconds>(p.stalled).count());
    reason = "displaced";
  }
  ::close(fd);
  ConnectionHandleDuration().ObserveDuration({}, Clock::now() - start);
  ClosedConnectionCount().Inc({"gw", reason});
}

namespace {

std::shared_ptr<const App::Handlers> MakeHandlers(const App& a, std::shared_ptr<App::Flight> flight) {
  const handler::HandlerRecord rec{
      .buz = a.Buz,
      .messageProcessDeadline = a.MessageProcessDeadline,
      .AllowTestTerminalID = a.AllowTestTerminalID,
      .maxMessageSize = a.MaxMessageSize,
      .writeTimeout = a.WriteTimeout,
      .admit = [flight](int fd) { return flight->Admit(fd); },
  };
  return std::make_shared<const App::Handlers>(App::Handlers{
      .buz = a.Buz,
      .flight = flight,
      .readTimeout = a.ReadTimeout,
      .m3h = handler::Message3Handler{rec},
      .m4h = handler::Message4Handler{rec},
      .m6h = handler::Message6Handler{rec},
      .m5h = handler::Message5Handler{rec},
  });
}

}  // namespace

void App::Run() {
  pubsub::Binds own;
  pubsub::Binds& binds = AllBinds ? *AllBinds : own;
  if (Bind.empty()) {
    logger::Fatalf("specify the address to listen on with -bind");
    return;
  }
  binds["bind"] = Bind;
  if (!Listener) {
    logger::Errorf("no listener for the gateway on %v", Bind);
    return;
  }
  handlers_ = MakeHandlers(*this, flight_);
  const int max = MaxConnections > 0 ? MaxConnections : kDefaultMaxConnections;
  std::optional<Endpoint> endpoint;
  if (!Metrics.empty()) {
    binds["metrics"] = Metrics;
    endpoint.emplace(Metrics);
  }
  auto subs = pubsub::NewSubscribtionInfo(Buz, false, false, "");
  if (Pingable) subs.AddPongSubscription(binds);
  subs.Print();

  netio::AcceptLoop loop;
  // At the bound the connection taken waits until a connection ends, displacing a stalled one
  // to that end; the next ones wait in the listen queue. Only the loop's thread takes slots, so
  // a free slot seen here is still free in Serve.
  Listener->OnClose([flight = flight_] { flight->Wake(); });
  loop.Accept = [flight = flight_, accept = Accept, max](netio::Listener& l) -> errors::Result<int> {
    const int fd = TRY(accept ? accept(l) : l.Accept());
    if (flight->MakeRoom(l, max)) return fd;
    ::close(fd);
    return netio::ErrListenerClosed();
  };
  loop.OnFailure = [](const errors::Error& err) {
    AcceptConnectionFailCount().Inc({});
    logger::Warnf("failed to accept: %s", err);
  };
  loop.Serve = [this, hs = handlers_, flight = flight_](int fd) {
    flight->Take(fd);
    auto started = conns_.Go([hs, fd] { hs->Serve(fd); });
    if (!started) {
      logger::Warnf("failed to serve connection: %v", started.error());
      flight->Drop(fd);
      ::close(fd);
    }
  };
  loop.Run(*Listener);
  subs.Unsubscribe();
}

void App::handleConnection(int fd) const {
  (handlers_ ? handlers_ : MakeHandlers(*this, flight_))->Serve(fd);
}

std::shared_mutex& ListLock() {
  static auto* lock = new std::shared_mutex;  // used by connection threads until the end
  return *lock;
}

api::IPList& BlockList() {
  static auto* list = new api::IPList;
  return *list;
}

api::IPList& DebugList() {
  static auto* list = new api::IPList;
  return *list;
}

bool blocked(const std::string& ip) {
  std::shared_lock l(ListLock());
  return BlockList().contains(ip);
}

metrics::Registry& Registry() {
  static auto* r = new metrics::Registry;
  return *r;
}

metrics::Family& AcceptConnectionFailCount() {
  static metrics::Family& f =
      Define(Registry().Counter("lb_accept_connection_fail_count", "Load Balancer accept connection fail count"));
  return f;
}

metrics::Family& ConnectionHandleDuration() {
  static metrics::Family& f = Define(Registry().Histogram("lb_connection_handle_duration_seconds",
                                                          "Load Balancer connection handle duration seconds", {},
                                                          metrics::DurationBuckets()));
  return f;
}

metrics::Family& MessagesVersionCount() {
  static metrics::Family& f = Define(Registry().Counter("messages_version_count", "Messages version count", {"version"}));
  return f;
}

metrics::Family& ClosedConnectionCount() {
  static metrics::Family& f =
      Define(Registry().Counter("lb_closed_connection_count", "Load Balancer closed connection count", {"backend", "by"}));
  return f;
}

}  // namespace orvane::gw::app
