// The HTTP/1.1 connection core under the project's HTTP servers (the REST service's server and
// the operator endpoints' route table, httpserver.h): accepting, reading requests within
// bounds and deadlines, keep-alive and pipelining, answering in order, closing and draining on
// stop, plain or TLS. What a request means is the server's above: it sees each request through
// an `Exchange` (takes its head, may answer on the head alone, serves it, words the refusals of
// this layer, hears how it ended) and keeps its own routing, answer bodies and logs.
//
// Connections: Boost.Beast on a small Asio I/O context (`IOThreads`); each connection is one
// asynchronous task on a strand of its own, so a waiting connection costs no thread. Handlers
// (`Exchange::Serve`) run on a pool of `Threads` threads, never on the I/O threads, so a slow
// handler stops neither reading nor accepting; with `Threads` 0 they run on the I/O thread and
// must not block. Pipelined requests are read one after another and answered in order, each
// once; a client that half-closes after its request still gets the answer.
//
// Bounds and deadlines (Options; each refusal is answered with the server's `Refuse` answer and
// "Connection: close", then the connection is closed):
//   - the first byte of a request within `HeadTimeout` of accepting (or of the TLS handshake),
//     and within `IdleTimeout` of the previous answer on a kept-alive connection;
//   - the whole head within `HeadTimeout` of its first byte; the body within `ReadTimeout`;
//     the answer within `WriteTimeout`; the TLS handshake within `TLSHandshakeTimeout`; with
//     `RequestTimeout`, reading one request (from the wait for its first byte to its last
//     byte) within that too. A missed deadline closes the connection without an answer (the
//     exchange ends with status 408);
//   - a head above `MaxHeadBytes` or with more than `MaxHeaderFields` fields: 431;
//   - a body above `PayloadLimit` whatever its framing: 413 as soon as the limit is passed
//     (a declared Content-Length at once), the rest is not read into memory;
//   - invalid or contradictory framing (a Content-Length that is not one decimal number,
//     more than one Content-Length, a transfer coding other than "chunked", a malformed
//     chunk or head, an HTTP version other than 1.0 and 1.1): 400;
//   - at most `MaxConnections` open connections: further connections wait in the listen
//     queue, and one of them waiting makes room by closing the connection that has waited
//     longest for its client (idle, TLS handshake or request head not complete); accept
//     failures such as EMFILE back off (5 ms doubling to 1 s, logged at most once a second),
//     never spin;
//   - at most `MaxRequestsPerConnection` requests on one connection; requests the client has
//     already sent (pipelined) when the limit is reached are still answered, then the last
//     answer says "Connection: close". No answer carries a "Keep-Alive" limit.
// A request with "Expect: 100-continue" gets "100 Continue" before its body is read. After the
// last answer of a connection its sending side is shut and what the client still sends is
// read and discarded for up to a second (at most `PayloadLimit` bytes), so that the close does
// not reset the connection before the client has read the answer.
// Every accepted socket has TCP_NODELAY; every answer is written in one gathered write: the
// status line, the server's header fields in order, "Connection: close" when the connection
// ends after it, "Content-Length" (not for 1xx, 204 and 304), and the body (not for HEAD).
//
// TLS (`UseTLS`): the handshake runs first on every connection, with the context the server
// above configured (versions, suites, client certificates); a failed handshake closes the
// connection (logged at debug level as "tls handshake with <peer>: <reason>").
//
// Thread safety: configure (UseTLS) from one thread, then Serve on that thread; Stop may be
// called from any thread, also before Serve (which then returns at once). Stop closes the
// listener and the connections that wait for their client; requests in progress are answered
// first, and Serve returns when the last connection has closed. The Service and the exchanges
// it makes are called on the I/O threads and, for Serve, on the handler pool; one exchange is
// never called on two threads at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvane/common/lib/errors/errors.h"

struct ssl_ctx_st;  // OpenSSL's SSL_CTX

namespace orvane::common::lib::httpserver::core {

namespace errors = ::orvane::common::lib::errors;

// What Serve returns after Stop.
inline const errors::ErrorFactory ErrServerClosed = errors::ErrorMessage("http: Server closed");

// Header fields in order; a name may repeat.
using Headers = std::vector<std::pair<std::string, std::string>>;

struct Options {
  using Duration = std::chrono::milliseconds;
  Duration HeadTimeout{std::chrono::seconds(10)};          // the request head, from its first byte
  Duration IdleTimeout{std::chrono::seconds(60)};          // kept-alive connection between requests
  Duration ReadTimeout{std::chrono::seconds(60)};          // the request body
  Duration WriteTimeout{std::chrono::seconds(300)};        // one answer
  Duration TLSHandshakeTimeout{std::chrono::seconds(10)};  // from accepting
  Duration RequestTimeout{0};                              // reading one request in all; 0: no such bound
  std::size_t PayloadLimit = 4 << 20;          // bytes of one request body, whatever its framing
  std::size_t MaxHeadBytes = 16 << 10;         // request line and header fields
  std::size_t MaxHeaderFields = 100;
  std::size_t MaxConnections = 256;            // open at once
  std::size_t MaxRequestsPerConnection = 100;  // then the connection is closed
  std::size_t IOThreads = 1;                   // running the connections
  std::size_t Threads = 4;                     // running handlers at once; 0: on the I/O threads
};

// The client of a connection.
struct Peer {
  std::string addr;  // "127.0.0.1:40123", "[::1]:40123" (IPv4-mapped addresses as IPv4)
  std::string ip;    // the address alone: "127.0.0.1", "::1"
};

// A request head as read: the body comes to Serve.
struct Head {
  std::string method;  // as sent: "GET", "POST", any token
  std::string target;  // as sent: the path and the query
  Headers headers;     // in the order sent
};

// An answer as the server above builds it; this layer adds the framing (see above).
struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  bool close = false;  // the connection ends after this answer
};

// How an exchange ended.
struct Outcome {
  int status = 0;               // the answer's, or what the request would have earned
  bool answered = false;        // an answer was written (or its write failed half-way)
  std::size_t bytes_out = 0;    // body bytes of the answer (none for HEAD)
  std::string_view reason;      // without an answer: "request head not complete in time",
                                // "request body cut short", "connection limit reached"
};

// One request as the server above handles it; made by Service::Begin when the request's first
// byte has arrived. Calls come in this order: TakeHead (once, also when the head could not be
// read whole or was refused, with what was read of it), then Screen and Serve, or Refuse, then
// End. A connection evicted while its head arrives ends with End alone; one that times out
// then gets TakeHead with what was read first; one closed by a stop then gets no call more.
class Exchange {
 public:
  virtual ~Exchange() = default;
  // The head as read; the server may keep (move) what it needs.
  virtual void TakeHead(Head head) = 0;
  // A well-framed head, before its body is read: true with `res` filled answers it on the head
  // alone (the connection closes after the answer when the body stays unread).
  virtual bool Screen(Response& res) = 0;
  // The whole request: fills its answer. On the handler pool (the I/O thread when it has none).
  virtual void Serve(std::string body, Response& res) = 0;
  // A refusal of this layer (400, 413, 431; `reason` says what was wrong): fills its answer.
  virtual void Refuse(int status, std::string_view reason, Response& res) = 0;
  // The end: after the answer's write (successful or not), or when the request is given up
  // without an answer (a missed deadline: 408; a request cut short: 400; evicted while its
  // head arrived: 503).
  virtual void End(const Outcome& outcome) = 0;
};

// What a Server serves; must outlive it.
class Service {
 public:
  virtual ~Service() = default;
  // A request starts arriving on a connection of `peer`.
  virtual std::unique_ptr<Exchange> Begin(const Peer& peer) = 0;
};

class Server {
 public:
  // Serves `service` on `listener` (a listening TCP socket, owned by the server from here on).
  Server(int listener, Service& service, Options options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Switches to TLS with this context (owned by the server from here on; also when it fails:
  // "failed to make TLS context: ...").
  errors::Result<void> UseTLS(ssl_ctx_st* context);

  // Serves until Stop (then ErrServerClosed) or until accepting fails ("accept tcp <port>:
  // <reason>"). Closes the listener before it returns.
  errors::Result<void> Serve();
  void Stop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The system's text of an errno as the servers' failures write it: "address already in use".
std::string SysText(int err);

}  // namespace orvane::common::lib::httpserver::core
