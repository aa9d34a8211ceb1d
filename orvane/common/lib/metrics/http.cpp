#include "orvane/common/lib/metrics/http.h"

#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <thread>

#include "orvane/common/lib/logger/logger.h"
#include "orvane/common/lib/netio/net.h"

namespace orvane::common::lib::metrics {

namespace asio = ::boost::asio;
namespace beast = ::boost::beast;
namespace http = ::boost::beast::http;
using tcp = asio::ip::tcp;
namespace logger = ::orvane::common::lib::logger;
namespace netio = ::orvane::common::lib::netio;

namespace {
constexpr auto kDeadline = std::chrono::seconds(10);
constexpr int kMaxConns = 64;
}  // namespace

struct Server::Impl {
  // Declared before io: connections still pending when io is destroyed end with these alive.
  Registry* registry = nullptr;
  std::atomic<int> conns{0};
  bool waiting = false;   // the accept loop paused at kMaxConns; io thread only
  bool stopping = false;  // set by the destructor: ending connections start no accept
  errors::Error err;
  std::string addr;
  asio::io_context io;
  tcp::acceptor acceptor{io};

  ~Impl() {
    stopping = true;
    beast::error_code ignored;
    acceptor.close(ignored);
  }
  void Accept();
};

namespace {

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Server::Impl& s, tcp::socket sock) : s_(s), stream_(std::move(sock)) {}
  ~Session() {
    if (--s_.conns < kMaxConns && s_.waiting && !s_.stopping) {
      s_.waiting = false;
      s_.Accept();
    }
  }

  void Start() {
    parser_.header_limit(8192);
    parser_.body_limit(4096);
    stream_.expires_after(kDeadline);
    http::async_read(stream_, buf_, parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (!ec) self->Answer();
    });
  }

 private:
  void Answer() {
    const auto& req = parser_.get();
    res_.version(11);
    res_.keep_alive(false);
    if (req.target() != "/metrics" && !req.target().starts_with("/metrics?")) {
      res_.result(http::status::not_found);
      res_.set(http::field::content_type, "text/plain; charset=utf-8");
      res_.body() = "404 page not found\n";
    } else if (req.method() != http::verb::get && req.method() != http::verb::head) {
      res_.result(http::status::method_not_allowed);
      res_.set(http::field::allow, "GET, HEAD");
    } else {
      res_.result(http::status::ok);
      res_.set(http::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
      res_.body() = s_.registry->Render();
    }
    res_.prepare_payload();
    if (req.method() == http::verb::head) res_.body().clear();
    http::async_write(stream_, res_, [self = shared_from_this()](beast::error_code, std::size_t) {
      beast::error_code ignored;
      self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    });
  }

  Server::Impl& s_;
  beast::tcp_stream stream_;
  beast::flat_buffer buf_;
  http::request_parser<http::string_body> parser_;
  http::response<http::string_body> res_;
};

}  // namespace

void Server::Impl::Accept() {
  if (conns >= kMaxConns) {
    waiting = true;
    return;
  }
  acceptor.async_accept([this](beast::error_code ec, tcp::socket sock) {
    if (ec == asio::error::operation_aborted) return;
    if (ec) {
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory) {
        auto t = std::make_shared<asio::steady_timer>(io, std::chrono::milliseconds(100));
        t->async_wait([this, t](beast::error_code e) {
          if (!e) Accept();
        });
        return;
      }
      if (ec != asio::error::connection_aborted) {
        err = errors::Errorf("accept: %v", ec.message());
        return;
      }
    } else {
      beast::error_code ignored;
      sock.set_option(tcp::no_delay(true), ignored);
      ++conns;
      std::make_shared<Session>(*this, std::move(sock))->Start();
    }
    Accept();
  });
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() = default;

errors::Result<std::unique_ptr<Server>> Server::Listen(std::string_view address, Registry& registry) {
  const int fd = TRY(netio::ListenTCP(address));
  auto impl = std::make_unique<Impl>();
  impl->registry = &registry;
  impl->addr = netio::LocalAddr(fd);
  beast::error_code ec;
  const bool v6 = impl->addr.starts_with("[");
  impl->acceptor.assign(v6 ? tcp::v6() : tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return errors::Errorf("listen %v: %v", address, ec.message());
  }
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

std::string Server::Addr() const { return impl_->addr; }

errors::Error Server::Serve() {
  asio::post(impl_->io, [this] { impl_->Accept(); });
  impl_->io.run();
  return impl_->err;
}

void Server::Shutdown() {
  asio::post(impl_->io, [this] {
    beast::error_code ignored;
    impl_->acceptor.close(ignored);
    impl_->io.stop();
  });
}

void StartMetrics(std::string address) {
  std::thread([address = std::move(address)] {
    logger::Infof("starting metrics api: %v", address);
    auto s = Server::Listen(address);
    errors::Error err = s ? (*s)->Serve() : s.error();
    if (err.IsNil()) return;
    logger::Warnf("failed to serve http metrics api: %v", err);
  }).detach();
}

}  // namespace orvane::common::lib::metrics
