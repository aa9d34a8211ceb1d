// A small plain-HTTP/1.1 server for the operator's side endpoints (metrics, validation API,
// gateway editors, test pages): a route table of (method, path) -> handler on the connection
// core of core/core.h, which the REST service's server shares.
//
// One request per connection: every answer says "Connection: close" and the server closes the
// connection after writing it. Bounds (Options): reading the request (from accepting to its
// last byte) and writing the answer have `Deadline` each (a missed deadline closes the
// connection without an answer); a request head above `MaxHeadBytes` is answered 431, a body
// above `MaxBodyBytes` 413 (as soon as the limit is passed, the rest is not read), malformed or
// contradictory framing 400, each in plain text; at most `MaxConnections` are open at once:
// further ones wait in the listen backlog, and one waiting there makes room by closing the
// open connection that has waited longest for its request. Every accepted socket has
// TCP_NODELAY; every answer goes out in one gathered write (the handler's fields, then
// "Connection: close" and "Content-Length").
//
// Routing: the path is the request target up to "?". A route matches on method and path
// exactly; HEAD is served by the GET route (without the body) unless a HEAD route exists. A
// route of the method kAnyMethod ("*") serves every method its path has no route of its own
// for (any method token a client sends). A path with routes but none for the method is
// answered 405 with "Allow"; an unknown path 404 "404 page not found\n".
//
// Handlers run on the I/O thread when `Workers` is 0 (they must not block), otherwise on a pool
// of that many threads, so that slow handlers run side by side and never stop accepting.
//
// Thread safety: add routes (Handle) before Serve; Serve runs on one thread; Shutdown may be
// called from any thread: it closes the listener and the connections waiting for their
// request, lets the requests in progress be answered, then Serve returns. Handlers must be safe
// to call concurrently when `Workers` > 1. Destroying the server waits for the handlers still
// running.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvane/common/lib/errors/errors.h"

namespace orvane::common::lib::httpserver {

namespace errors = ::orvane::common::lib::errors;

struct Request {
  std::string Method;      // "GET", "POST", ...
  std::string Target;      // as sent, query included
  std::string Path;        // Target up to "?"
  std::vector<std::pair<std::string, std::string>> Headers;  // in the order sent
  std::string Body;
  std::string RemoteAddr;  // the peer, "127.0.0.1:40123" or "[::1]:40123"

  // The first value of header `name` (ASCII case ignored); "" when absent.
  std::string Header(std::string_view name) const;
};

struct Response {
  int Status = 200;
  std::vector<std::pair<std::string, std::string>> Headers;  // "Content-Type" among them
  std::string Body;

  static Response Text(int status, std::string content_type, std::string body) {
    return Response{status, {{"Content-Type", std::move(content_type)}}, std::move(body)};
  }
};

using Handler = std::function<Response(const Request&)>;

// The method of a route that takes every method its path has no route for.
inline constexpr std::string_view kAnyMethod = "*";

struct Options {
  std::chrono::milliseconds Deadline{std::chrono::seconds(10)};  // reading the request; writing the answer
  std::size_t MaxHeadBytes = 8 << 10;
  std::size_t MaxBodyBytes = 4 << 10;
  int MaxConnections = 64;
  int Workers = 0;  // 0: handlers run on the I/O thread
};

class Server {
 public:
  // Listens on "host:port"; port 0 picks a free port (see Addr).
  static errors::Result<std::unique_ptr<Server>> Listen(std::string_view address, Options options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Adds a route; a second route for the same method and path replaces the first.
  void Handle(std::string method, std::string path, Handler handler);

  // The bound address, e.g. "127.0.0.1:40123".
  std::string Addr() const;
  // Serves until Shutdown; returns the error that ended the accept loop, if any.
  errors::Error Serve();
  void Shutdown();

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvane::common::lib::httpserver
