// The "/metrics" endpoint: plain HTTP/1.1 giving a registry in the text exposition format
// (GET and HEAD), on the shared HTTP server with its default bounds (httpserver.h): 10 s to
// read the request and 10 s to write the answer, a request head of at most 8 KiB and a body of
// at most 4 KiB, one request per connection, at most 64 connections at once.
// Thread safety: Serve runs on one thread; Shutdown may be called from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "orvane/common/lib/errors/errors.h"
#include "orvane/common/lib/httpserver/httpserver.h"
#include "orvane/common/lib/metrics/metrics.h"

namespace orvane::common::lib::metrics {

class Server {
 public:
  // Listens on "host:port"; port 0 picks a free port (see Addr).
  static errors::Result<std::unique_ptr<Server>> Listen(std::string_view address, Registry& registry = Registry::Default());
  ~Server();

  // The bound address, e.g. "127.0.0.1:40123".
  std::string Addr() const;
  // Serves until Shutdown; returns the error that ended the accept loop, if any.
  errors::Error Serve();
  void Shutdown();

 private:
  explicit Server(std::unique_ptr<httpserver::Server> http);
  std::unique_ptr<httpserver::Server> http_;
};

// What a service does when its metrics address is set: on a thread of its own, logs at info
// level "starting metrics api: %v" and serves the default registry on `address`; when serving
// fails it logs at warn level "failed to serve http metrics api: %v" and the thread ends.
// The caller goes on either way.
void StartMetrics(std::string address);

}  // namespace orvane::common::lib::metrics
