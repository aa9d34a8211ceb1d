/*
 * Serves a metrics registry over HTTP by rendering it anew for each GET of "/metrics". `Server` is
 * a thin layer that hands address, serving and shutdown on to the shared HTTP server.
 * `StartMetrics` does the listening and serving on a detached thread, so its failures reach the
 * log and not the caller.
 */
#include "orvane/common/lib/metrics/http.h"

#include <thread>

#include "orvane/common/lib/logger/logger.h"

namespace orvane::common::lib::metrics {

namespace logger = ::orvane::common::lib::logger;

Server::Server(std::unique_ptr<httpserver::Server> http) : http_(std::move(http)) {}
Server::~Server() = default;

errors::Result<std::unique_ptr<Server>> Server::Listen(std::string_view address, Registry& registry) {
  auto http = TRY(httpserver::Server::Listen(address));
  // The handler keeps a reference, so the registry must outlive the server.
  http->Handle("GET", "/metrics", [&registry](const httpserver::Request&) {
    return httpserver::Response::Text(200, "text/plain; version=0.0.4; charset=utf-8", registry.Render());
  });
  // The constructor is private, which puts it out of reach of `std::make_unique`.
  return std::unique_ptr<Server>(new Server(std::move(http)));
}

std::string Server::Addr() const { return http_->Addr(); }

errors::Error Server::Serve() { return http_->Serve(); }

void Server::Shutdown() { http_->Shutdown(); }

void StartMetrics(std::string address) {
  std::thread([address = std::move(address)] {
    logger::Infof("starting metrics api: %v", address);
    auto s = Server::Listen(address);
    // A failure to listen and a failure to serve end in the same warning; a nil error ends the
    // thread silently.
    errors::Error err = s ? (*s)->Serve() : s.error();
    if (err.IsNil()) return;
    logger::Warnf("failed to serve http metrics api: %v", err);
  }).detach();
}

}  // namespace orvane::common::lib::metrics
