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
// then the router (router.h). Steps 2 and 3 run on the request head, before the body is read;
// a refused request whose body is unread closes its connection after the answer.
//
// Connections: HTTP/1.1 over Boost.Beast on a small Asio I/O context (`IOThreads`); each
// connection is one asynchronous task on a strand of its own, so a waiting connection costs
// no thread. Handlers run on a pool of `Threads` threads, never on the I/O threads, so a slow
// drive stops neither reading nor accepting (the handlers themselves serialise on the `Api`
// lock). Pipelined requests are read one after another and answered in order, each once; a
// client that half-closes after its request still gets the answer.
//
// Bounds and deadlines (ServerOptions; each refusal is answered with an `ErrorMessage` body
// and "Connection: close", then the connection is closed):
//   - the first byte of a request within `HeadTimeout` of accepting (or of the TLS handshake),
//     and within `IdleTimeout` of the previous answer on a kept-alive connection;
//   - the whole head within `HeadTimeout` of its first byte; the body within `ReadTimeout`;
//     the answer within `WriteTimeout`; the TLS handshake within `TLSHandshakeTimeout`. A
//     missed deadline closes the connection without an answer (logged with status 408);
//   - a head above `MaxHeadBytes` or with more than `MaxHeaderFields` fields: 431;
//   - a body above `PayloadLimit` whatever its framing: 413 as soon as the limit is passed
//     (a declared Content-Length at once), the rest is not read into memory;
//   - invalid or contradictory framing (a Content-Length that is not one decimal number,
//     more than one Content-Length, a transfer coding other than "chunked", a malformed
//     chunk or head): 400;
//   - at most `MaxConnections` open connections: further connections wait in the listen
//     queue, and one of them waiting makes room by closing the connection that has waited
//     longest for its client (idle, TLS handshake or request head not complete); accept
//     failures such as EMFILE back off (logged at most once a second), never spin;
//   - at most `MaxRequestsPerConnection` requests on one connection; requests the client has
//     already sent (pipelined) when the limit is reached are still answered, then the last
//     answer says "Connection: close". No answer carries a "Keep-Alive" limit.
// Every refusal of this layer is in the request log (remote_ip; host and method when read).
// No byte ranges are served: every answer is the whole body with status 200 or its own.
// Every accepted socket has TCP_NODELAY; every answer is written in one gathered write.
//
// HTTPS (`UseTLS`): TLS 1.2 or newer; TLS 1.2 only with ECDHE key exchange and AES-GCM or
// ChaCha20-Poly1305; the server key pair, and a client certificate that must verify against
// the root certificate; each verified chain's certificates whose subject differs from the
// issuer are logged at debug level as "tls client [%v] auth" (their CN). The TLS context (and
// with it OpenSSL's TLS state) is made only by UseTLS.
//
// Thread safety: configure (Listen, UseTLS) from one thread, then Serve on that thread; Stop
// may be called from any thread, once Listen has succeeded. Stop closes the listener and the
// connections that wait for their client; requests in progress are answered first.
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
  using Duration = std::chrono::milliseconds;
  std::string CORSOrigin;                // empty: no CORS middleware
  std::vector<std::string> Credentials;  // "user:password" each; empty: no basic auth
  Duration HeadTimeout{std::chrono::seconds(10)};          // the request head, from its first byte
  Duration IdleTimeout{std::chrono::seconds(60)};          // kept-alive connection between requests
  Duration ReadTimeout{std::chrono::seconds(60)};          // the request body
  Duration WriteTimeout{std::chrono::seconds(300)};        // one answer
  Duration TLSHandshakeTimeout{std::chrono::seconds(10)};  // from accepting
  std::size_t PayloadLimit = 4 << 20;          // bytes of one request body, whatever its framing
  std::size_t MaxHeadBytes = 16 << 10;         // request line and header fields
  std::size_t MaxHeaderFields = 100;
  std::size_t MaxConnections = 256;            // open at once
  std::size_t MaxRequestsPerConnection = 100;  // then the connection is closed
  std::size_t IOThreads = 1;                   // running the connections
  std::size_t Threads = 4;                     // running handlers at once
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
