// The HTTP(S) server of the REST service: listener, middlewares and serving.
//
// Every request passes, in this order:
//   1. the request log: one JSON line per answered request, written to the logger's output
//      (keys time, id, remote_ip, host, method, uri, user_agent, status, error, latency,
//      latency_human, bytes_in, bytes_out). The values of the query parameters SecretKey and
//      X-POS-Auth are masked in "uri"; headers and bodies are never logged.
//   2. CORS, when an origin is configured: that one origin, methods GET, PUT, POST, DELETE,
//      headers Origin, Content-Type, Accept; a preflight (OPTIONS) is answered 204 here.
//   3. basic auth, when credentials are configured: realm "Restricted"; a request passes when
//      its "user:password" equals one of the credentials. Comparison is in constant time
//      (SHA-256 digests compared with CRYPTO_memcmp, every credential checked).
// then the router (router.h). Steps 2 and 3 run before the body is read.
//
// Connections: each is served by a task of a fixed pool; the headers and the whole body are
// read under the read timeout before the handler runs (so a client that sends half a request
// only holds its own task, never the handler lock); the answer is written under the write
// timeout after the handler returns. Bodies above the payload limit are refused with 413.
// Every accepted socket has TCP_NODELAY.
//
// HTTPS (`UseTLS`): TLS 1.2 or newer, the server key pair, and a client certificate that must
// verify against the root certificate; each verified chain's certificates whose subject
// differs from the issuer are logged at debug level as "tls client [%v] auth" (their CN).
//
// Thread safety: configure (Listen, UseTLS) from one thread, then Serve on that thread; Stop
// may be called from any thread, once Listen has succeeded.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "orvane/common/lib/errors/errors.h"
#include "quorvel/rest/router.h"
#include "quorvel/tlsmanager/tlsmanager.h"

namespace quorvel::rest {

// What Serve returns after Stop.
inline const errors::ErrorFactory ErrServerClosed = errors::ErrorMessage("http: Server closed");

struct ServerOptions {
  std::string CORSOrigin;                // empty: no CORS middleware
  std::vector<std::string> Credentials;  // "user:password" each; empty: no basic auth
  std::chrono::seconds ReadTimeout{60};
  std::chrono::seconds WriteTimeout{300};
  std::size_t PayloadLimit = 4 << 20;  // bytes of one request body
  std::size_t Threads = 8;             // connections served at once
};

// The router's own log level for the logger's level: error for 0..2, warn for 3, debug for 5
// and 6, info for 4, 7 and 8.
enum class RouterLevel { Error, Warn, Info, Debug };
RouterLevel RouterLevelFor(int logger_level);
std::string_view String(RouterLevel l);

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
