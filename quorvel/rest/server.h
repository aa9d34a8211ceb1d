// The HTTP(S) server of the REST service: the listener and the service's own layers on the
// connection core of orvane/common/lib/httpserver/core (core.h: connections, keep-alive and
// pipelining, bounds, deadlines, TLS handshakes, the drain on stop).
//
// Every request passes, in this order:
//   1. the request log (request_log.h): one JSON line per answered request, and one per
//      request this layer gives up on;
//   2. CORS (cors.h), when an origin is configured; a preflight (OPTIONS) is answered there;
//   3. basic auth (basic_auth.h), when credentials are configured: a refusal is answered 401
//      with "WWW-Authenticate: basic realm=Restricted" (400 for credentials that are not
//      base64);
// then the router (router.h); a handler that throws is answered 500 (its exception's text goes
// to the router's log). Steps 2 and 3 run on the request head, before the body is read; a refused request
// whose body is unread closes its connection after the answer.
//
// Connections run on `IOThreads` I/O threads; handlers run on a pool of `Threads` threads,
// never on the I/O threads, so a slow drive stops neither reading nor accepting (the handlers
// themselves serialise on the `Api` lock). The bounds and deadlines are ServerOptions' (core.h;
// `Threads` 0 is taken as 1); each refusal of the HTTP layer (400, 413, 431) is answered with an
// `ErrorMessage` body ("Bad Request", "Request Entity Too Large", "Request Header Fields Too
// Large") and "Connection: close", and is in the request log with the error text
// "code=<status>, message=<status text>: <what was wrong>"; a request given up without an
// answer is logged with "code=408, message=request head not complete in time" (or "request
// body ..."), "code=400, message=request head cut short" or "code=503, message=connection
// limit reached". Every log line has remote_ip; host and method when they were read.
// No byte ranges are served: every answer is the whole body with status 200 or its own.
//
// HTTPS (`UseTLS`): the context of tls.h. The TLS context (and with it OpenSSL's TLS state) is
// made only by UseTLS.
//
// Thread safety: configure (Listen, UseTLS) from one thread, then Serve on that thread; Stop
// may be called from any thread, once Listen has succeeded. Stop closes the listener and the
// connections that wait for their client; requests in progress are answered first.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "orvane/common/lib/errors/errors.h"
#include "orvane/common/lib/httpserver/core/core.h"
#include "quorvel/rest/request_log.h"
#include "quorvel/rest/router.h"
#include "quorvel/tlsmanager/tlsmanager.h"

namespace quorvel::rest {

// What Serve returns after Stop ("http: Server closed").
inline const errors::ErrorFactory& ErrServerClosed = ::orvane::common::lib::httpserver::core::ErrServerClosed;

// The connection core's bounds and deadlines (core.h) and the service's own layers.
struct ServerOptions : ::orvane::common::lib::httpserver::core::Options {
  std::string CORSOrigin;                // empty: no CORS middleware
  std::vector<std::string> Credentials;  // "user:password" each; empty: no basic auth
};

class Server {
 public:
  Server(Router router, ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the TCP listener on "host:port" (an empty host: every address; port 0: any free
  // port). Failures read as "listen tcp <address>: bind: address already in use".
  errors::Result<void> Listen(std::string_view address);
  // The bound port and whether the bound address is a loopback address.
  int Port() const;
  bool IsLoopback() const;

  // Switches to HTTPS with this key pair and the root certificates of `root_pem` (every
  // certificate of the PEM text) as the only accepted issuers of client certificates.
  errors::Result<void> UseTLS(const tlsmanager::X509KeyPair& pair, std::string_view root_pem);

  // Serves until Stop (then ErrServerClosed) or until accepting fails (that error). Closes the
  // listener before it returns.
  errors::Result<void> Serve();
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvel::rest
