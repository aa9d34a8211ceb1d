/*
 * Adapts the connection core to a table of handlers. Listen binds the socket and gives it to a
 * core server along with the Impl, whose Begin makes an Exchange. The Exchange gathers the
 * request's head and body, Route picks a handler by path and then method, and ToWire puts the
 * Response into the core's form. Handle changes the route table without a lock and Route reads it
 * the same way, so routes have to be in place before Serve runs.
 */
#include "orvane/common/lib/httpserver/httpserver.h"

#include <unistd.h>

#include <map>

#include "orvane/common/lib/httpserver/core/core.h"
#include "orvane/common/lib/netio/net.h"

namespace orvane::common::lib::httpserver {

namespace netio = ::orvane::common::lib::netio;

namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Folds only A to Z, so the result does not depend on the locale and other bytes have to match
    // exactly.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";

// The core's answer for a handler's: a field set again replaces the earlier one of its name;
// every connection ends after its one answer.
void ToWire(Response r, core::Response& res) {
  res.status = r.Status;
  for (auto& [k, v] : r.Headers) {
    // The erase has to come before the append: it compares with k, which the next line moves from,
    // and run later it would remove the new field too.
    std::erase_if(res.headers, [&k](const auto& f) { return EqualFold(f.first, k); });
    res.headers.emplace_back(std::move(k), std::move(v));
  }
  res.body = std::move(r.Body);
  res.close = true;
}

}  // namespace

std::string Request::Header(std::string_view name) const {
  for (const auto& [k, v] : Headers) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

struct Server::Impl : core::Service {
  std::map<std::string, std::map<std::string, Handler>, std::less<>> routes;  // path -> method -> handler
  std::string addr;
  // Declared last so that it is destroyed first: handlers still running at that point read routes.
  std::unique_ptr<core::Server> core;

  // One request: its head's fields, then the route's answer.
  class Exchange : public core::Exchange {
   public:
    Exchange(const Impl& srv, std::string remote) : srv_(srv) { req_.RemoteAddr = std::move(remote); }
    void TakeHead(core::Head head) override {
      req_.Method = std::move(head.method);
      req_.Target = std::move(head.target);
      // For "/a?x=1" find gives 2 and Path is "/a"; without a "?" it gives npos and substr keeps
      // the whole target.
      req_.Path = req_.Target.substr(0, req_.Target.find('?'));
      req_.Headers = std::move(head.headers);
    }
    bool Screen(core::Response&) override { return false; }
    void Serve(std::string body, core::Response& res) override {
      req_.Body = std::move(body);
      ToWire(srv_.Route(req_), res);
    }
    void Refuse(int status, std::string_view, core::Response& res) override {
      const char* text = status == 431   ? "431 request header fields too large\n"
                         : status == 413 ? "413 request entity too large\n"
                                         : "400 bad request\n";
      ToWire(Response::Text(status, std::string(kTextPlain), text), res);
    }
    void End(const core::Outcome&) override {}

   private:
    // Borrowed: the Impl has to outlive its exchanges.
    const Impl& srv_;
    Request req_;
  };

  std::unique_ptr<core::Exchange> Begin(const core::Peer& peer) override {
    return std::make_unique<Exchange>(*this, peer.addr);
  }
  Response Route(const Request& req) const;
};

Response Server::Impl::Route(const Request& req) const {
  const auto path = routes.find(req.Path);
  if (path == routes.end()) return Response::Text(404, std::string(kTextPlain), "404 page not found\n");
  auto h = path->second.find(req.Method);
  // The order decides who serves HEAD: its own route, then GET, then kAnyMethod. With both GET and
  // "*" on a path, HEAD goes to GET.
  if (h == path->second.end() && req.Method == "HEAD") h = path->second.find("GET");
  if (h == path->second.end()) h = path->second.find(std::string(kAnyMethod));
  if (h == path->second.end()) {
    std::string allow;
    for (const auto& [m, _] : path->second) {
      if (!allow.empty()) allow += ", ";
      allow += m;
      // HEAD is listed because GET serves it: routes for GET and POST give "GET, HEAD, POST". A
      // HEAD route of its own is added by its own turn of the loop, hence the check.
      if (m == "GET" && !path->second.contains("HEAD")) allow += ", HEAD";
    }
    Response r{405, {{"Allow", allow}, {"Content-Type", std::string(kTextPlain)}}, "405 method not allowed\n"};
    return r;
  }
  return h->second(req);
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() = default;

errors::Result<std::unique_ptr<Server>> Server::Listen(std::string_view address, Options options) {
  const int fd = TRY(netio::ListenTCP(address));
  auto impl = std::make_unique<Impl>();
  impl->addr = netio::LocalAddr(fd);
  core::Options o;
  o.HeadTimeout = o.IdleTimeout = o.ReadTimeout = o.WriteTimeout = o.RequestTimeout = options.Deadline;
  o.MaxHeadBytes = options.MaxHeadBytes;
  o.MaxHeaderFields = options.MaxHeadBytes;  // no bound of its own: the head's bytes bound it
  o.PayloadLimit = options.MaxBodyBytes;
  // The clamp comes before the cast, since a negative int cast to size_t would become a huge
  // count.
  o.MaxConnections = static_cast<std::size_t>(std::max(options.MaxConnections, 1));
  o.Threads = static_cast<std::size_t>(std::max(options.Workers, 0));
  // The core gets the Impl by reference; moving the unique_ptr below leaves the object at the same
  // address.
  impl->core = std::make_unique<core::Server>(fd, *impl, o);
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

void Server::Handle(std::string method, std::string path, Handler handler) {
  impl_->routes[std::move(path)][std::move(method)] = std::move(handler);
}

std::string Server::Addr() const { return impl_->addr; }

errors::Error Server::Serve() {
  auto served = impl_->core->Serve();
  // ErrServerClosed is the normal end after Shutdown, so it is reported as no error.
  if (served || errors::Is(served.error(), core::ErrServerClosed)) return {};
  return served.error();
}

void Server::Shutdown() { impl_->core->Stop(); }

}  // namespace orvane::common::lib::httpserver
