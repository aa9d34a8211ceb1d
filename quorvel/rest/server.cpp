/*
 * Opens the listening socket and carries each request from the connection core through CORS and
 * basic auth to the router. Listen has to succeed before Serve, and a TLS context has to be set
 * before Serve because that is where the core receives it. For each request the core gets an
 * Exchange from Begin; the exchange collects the request, the answer and the log entry, and its
 * last step writes the log. Failures here use the same error body type as the router's own.
 */
#include "quorvel/rest/server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "orvane/common/lib/format/format.h"
#include "quorvel/rest/basic_auth.h"
#include "quorvel/rest/cors.h"
#include "quorvel/rest/tls.h"

namespace quorvel::rest {
namespace {

namespace format = ::orvane::common::lib::format;
namespace core = ::orvane::common::lib::httpserver::core;

using Clock = std::chrono::steady_clock;

// Codes not listed still get a text: 502 becomes "Status 502".
std::string StatusText(int code) {
  switch (code) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return format::Sprintf("Status %d", code);
  }
}

HTTPError PlainError(int code) {
  dto::ErrorMessage m;
  m.Reason = StatusText(code);
  m.Type = "*dto.HTTPError";
  return HTTPError{code, std::move(m)};
}

// The answer as the connection core writes it: the fields in order, the content type last.
void ToWire(Response r, core::Response& res) {
  res.status = r.status;
  res.headers = std::move(r.headers);
  if (!r.content_type.empty()) {
    // Drops a content type set as a plain header, in whatever case, so that the answer carries one
    // such field. Just the header's side is lowered, as `kName` is lower case already; the cast is
    // there because `tolower` is undefined for negative char values.
    std::erase_if(res.headers, [](const auto& f) {
      constexpr std::string_view kName = "content-type";
      return f.first.size() == kName.size() && std::equal(f.first.begin(), f.first.end(), kName.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == b;
             });
    });
    res.headers.emplace_back("Content-Type", std::move(r.content_type));
  }
  res.body = std::move(r.body);
}

// ---- listener ----

bool LoopbackAddress(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&a);
    return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  }
  if (a.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&a);
    if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr)) return true;
    // An IPv4 address mapped into IPv6 sits in the last four bytes, so byte 12 is its first octet,
    // as in ::ffff:127.0.0.1. A wildcard address ends up false.
    return IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr) && in6->sin6_addr.s6_addr[12] == 127;
  }
  return false;
}

}  // namespace

// `cors` and `auth` are built from the member `options`, not from the parameter, which has been
// moved from by then. This relies on `options` being declared before them.
struct Server::Impl : core::Service {
  Impl(Router r, ServerOptions o) : router(std::move(r)), options(std::move(o)), cors(options.CORSOrigin), auth(options.Credentials) {}

  Router router;
  ServerOptions options;
  CORS cors;
  BasicAuth auth;
  bool loopback = false;
  int port = 0;
  SSLContext tls;                     // made by UseTLS, handed to the core by Serve
  // Declared last and so destroyed first, while the router and the layers that its exchanges refer
  // to still exist.
  std::unique_ptr<core::Server> http;  // made by Listen

  class Exchange;
  std::unique_ptr<core::Exchange> Begin(const core::Peer& peer) override;

  // The route's answer; a handler that throws is answered 500. The failure's text for the
  // request log ("" on success).
  std::string Route(const Request& req, Response& res) const {
    try {
      return router.Serve(req, res);
    } catch (const std::exception& ex) {
      RouterLog(RouterLevel::Error, ex.what());
    } catch (...) {
      RouterLog(RouterLevel::Error, "unknown exception");
    }
    // Discards whatever the handler wrote before it threw. The exception's text goes to the log,
    // and the client sees just the generic 500.
    res = Response{};
    HTTPError e = PlainError(500);
    WriteError(res, e);
    return e.Text();
  }
};

// One request through the layers: its log entry, CORS and basic auth on the head, the router.
class Server::Impl::Exchange : public core::Exchange {
 public:
  Exchange(const Impl& srv, const core::Peer& peer) : srv_(srv) {
    req_.remote_addr = peer.ip;
    log_.remote_ip = peer.ip;
  }

  void TakeHead(core::Head head) override {
    req_.method = std::move(head.method);
    req_.target = std::move(head.target);
    // Cuts off the query before decoding: "/Info/7?x=1" gives "/Info/7", and a target without "?"
    // is taken whole. The log keeps the raw target.
    req_.path = DecodeURL(std::string_view(req_.target).substr(0, req_.target.find('?')), false);
    req_.headers = std::move(head.headers);
    log_.start = Clock::now();
    log_.id = req_.Header("X-Request-Id");
    log_.host = req_.Header("Host");
    log_.method = req_.method;
    log_.target = req_.target;
    log_.user_agent = req_.Header("User-Agent");
  }

  // CORS, then basic auth. What CORS adds stays for the route's answer.
  bool Screen(core::Response& res) override {
    // Runs before auth because browsers send a CORS preflight without credentials, so asking for
    // them would make it fail. True from here means the request is answered and goes no further.
    if (srv_.cors.On() && srv_.cors.Screen(req_.method, req_.Header("Origin"), res_.headers)) {
      res_.status = 204;
      ToWire(std::move(res_), res);
      return true;
    }
    // Zero means the request may pass, which is also the result when auth is off.
    if (const int status = srv_.auth.On() ? srv_.auth.Check(req_.Header("Authorization")) : 0; status != 0) {
      HTTPError e = PlainError(status);
      if (status == 401) res_.SetHeader("WWW-Authenticate", "basic realm=Restricted");
      WriteError(res_, e);
      log_.error = e.Text();
      ToWire(std::move(res_), res);
      return true;
    }
    return false;
  }

  void Serve(std::string body, core::Response& res) override {
    // The body stays in `req_` after the handler is done, since End takes its size for the log.
    req_.body = std::move(body);
    log_.error = srv_.Route(req_, res_);
    ToWire(std::move(res_), res);
  }

  // Answers a request that the core turns down itself. The client gets the standard status text,
  // while `reason` goes just to the log: 413 with reason "x" is logged as "code=413,
  // message=Request Entity Too Large: x".
  void Refuse(int status, std::string_view reason, core::Response& res) override {
    res_ = Response{};
    HTTPError e = PlainError(status);
    WriteError(res_, e);
    log_.error = format::Sprintf("code=%d, message=%s: %s", status, e.Message.Reason, reason);
    ToWire(std::move(res_), res);
  }

  void End(const core::Outcome& o) override {
    log_.status = o.status;
    if (o.answered) {
      log_.bytes_in = req_.body.size();
      log_.bytes_out = o.bytes_out;
    } else {
      // No answer went out, so the outcome's reason replaces any earlier error text, and the byte
      // counts are not filled in.
      log_.error = format::Sprintf("code=%d, message=%s", o.status, o.reason);
    }
    WriteRequestLog(log_);
  }

 private:
  const Impl& srv_;
  Request req_;
  Response res_;  // what the layers add, then the route's answer
  LogEntry log_;
};

// The exchange keeps a reference to this Impl, which therefore has to outlive it.
std::unique_ptr<core::Exchange> Server::Impl::Begin(const core::Peer& peer) { return std::make_unique<Exchange>(*this, peer); }

Server::Server(Router router, ServerOptions options) : impl_(std::make_unique<Impl>(std::move(router), std::move(options))) {
  if (impl_->options.Threads == 0) impl_->options.Threads = 1;
}

Server::~Server() = default;

// Splits the address into host and port, then takes the first resolved address that can be bound.
// "[::1]:8080" gives "::1" and "8080"; ":8080" gives an empty host, meaning all interfaces. A
// failure leaves the stored port and loopback flag as they were.
errors::Result<void> Server::Listen(std::string_view address) {
  const std::string addr(address);
  auto fail = [&](std::string_view what) { return errors::Errorf("listen tcp %s: %s", addr, what); };
  std::string host, port;
  if (!addr.empty() && addr[0] == '[') {
    const std::size_t end = addr.find("]:");
    if (end == std::string::npos) return fail(format::Sprintf("address %s: missing port in address", addr));
    host = addr.substr(1, end - 1);
    port = addr.substr(end + 2);
  } else {
    const std::size_t colon = addr.rfind(':');
    if (colon == std::string::npos) return fail(format::Sprintf("address %s: missing port in address", addr));
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // With a null host this makes the lookup return wildcard addresses; when a host is given it has
  // no effect.
  hints.ai_flags = AI_PASSIVE;
  addrinfo* list = nullptr;
  // The lookup returns its own error codes, hence `gai_strerror` and not errno text.
  if (const int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &list); rc != 0) {
    return fail(format::Sprintf("lookup %s: %s", addr, gai_strerror(rc)));
  }
  // Every address when no host is given: the IPv6 wildcard serving IPv4 too, where there is one.
  const addrinfo* pick = list;
  if (host.empty()) {
    for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
      if (a->ai_family == AF_INET6) pick = a;
    }
  }
  int err = 0;
  std::string op = "socket";
  int fd = -1;
  for (const addrinfo* a = pick; a != nullptr; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      err = errno;
      op = "socket";
      continue;
    }
    const int one = 1, zero = 0;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // inherited by accepted sockets
    // Has to be set before bind. Turning it off lets the one IPv6 socket accept IPv4 clients as
    // well.
    if (a->ai_family == AF_INET6 && host.empty()) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0) {
      // Saved at once, because the close below may overwrite errno.
      err = errno;
      op = "bind";
    } else if (::listen(fd, SOMAXCONN) != 0) {
      err = errno;
      op = "listen";
    } else {
      break;
    }
    ::close(fd);
    // Marks this attempt as failed; after the loop a negative `fd` means no address worked, and
    // the error reported is that of the last one tried.
    fd = -1;
  }
  ::freeaddrinfo(list);
  if (fd < 0) return fail(format::Sprintf("%s: %s", op, core::SysText(err)));
  // Reads the address back from the socket, so that with port 0 the port chosen by the system is
  // the one stored.
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
  impl_->loopback = LoopbackAddress(bound);
  impl_->port = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                            : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  // The core calls back into `*impl_`, whose address stays fixed because it lives on the heap.
  impl_->http = std::make_unique<core::Server>(fd, *impl_, impl_->options);
  return {};
}

// Zero until Listen has succeeded.
int Server::Port() const { return impl_->port; }

bool Server::IsLoopback() const { return impl_->loopback; }

errors::Result<void> Server::UseTLS(const tlsmanager::X509KeyPair& pair, std::string_view root_pem) {
  // Just stores the context, so this may come before or after Listen. On an error TRY returns
  // early and the stored context is unchanged.
  impl_->tls = TRY(ServerTLS(pair, root_pem));
  return {};
}

errors::Result<void> Server::Serve() {
  if (!impl_->http) return errors::Errorf("http: server is not listening");
  // `release` gives the context away, leaving `impl_->tls` empty. It happens before the core
  // starts serving, so that connections use TLS from the first one.
  if (impl_->tls) TRY(impl_->http->UseTLS(impl_->tls.release()));
  return impl_->http->Serve();
}

void Server::Stop() {
  // Does nothing if Listen has not succeeded yet.
  if (impl_->http) impl_->http->Stop();
}

}  // namespace quorvel::rest
