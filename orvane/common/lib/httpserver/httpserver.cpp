#include "orvane/common/lib/httpserver/httpserver.h"

#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <map>
#include <optional>

#include "orvane/common/lib/netio/net.h"

namespace orvane::common::lib::httpserver {

namespace asio = ::boost::asio;
namespace beast = ::boost::beast;
namespace http = ::boost::beast::http;
using tcp = asio::ip::tcp;
namespace netio = ::orvane::common::lib::netio;

namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::string Request::Header(std::string_view name) const {
  for (const auto& [k, v] : Headers) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

struct Server::Impl {
  // Declared before io: connections still pending when io is destroyed end with these alive.
  Options opts;
  std::map<std::string, std::map<std::string, Handler>, std::less<>> routes;  // path -> method -> handler
  std::atomic<int> conns{0};
  bool waiting = false;   // the accept loop paused at MaxConnections; io thread only
  bool stopping = false;  // set by the destructor: ending connections start no accept
  errors::Error err;
  std::string addr;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  // Destroyed first: joins the handlers still running, which hand their answers to io.
  std::optional<asio::thread_pool> pool;

  ~Impl() {
    stopping = true;
    beast::error_code ignored;
    acceptor.close(ignored);
    if (pool) {
      pool->stop();  // queued requests are dropped; running handlers finish
      pool->join();
    }
  }
  void Accept();
  Response Route(const Request& req) const;
};

Response Server::Impl::Route(const Request& req) const {
  const auto path = routes.find(req.Path);
  if (path == routes.end()) return Response::Text(404, "text/plain; charset=utf-8", "404 page not found\n");
  auto h = path->second.find(req.Method);
  if (h == path->second.end() && req.Method == "HEAD") h = path->second.find("GET");
  if (h == path->second.end()) h = path->second.find(std::string(kAnyMethod));
  if (h == path->second.end()) {
    std::string allow;
    for (const auto& [m, _] : path->second) {
      if (!allow.empty()) allow += ", ";
      allow += m;
      if (m == "GET" && !path->second.contains("HEAD")) allow += ", HEAD";
    }
    Response r{405, {{"Allow", allow}, {"Content-Type", "text/plain; charset=utf-8"}}, "405 method not allowed\n"};
    return r;
  }
  return h->second(req);
}

namespace {

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Server::Impl& s, tcp::socket sock, std::string remote)
      : s_(s), stream_(std::move(sock)), remote_(std::move(remote)) {}
  ~Session() {
    if (--s_.conns < s_.opts.MaxConnections && s_.waiting && !s_.stopping) {
      s_.waiting = false;
      s_.Accept();
    }
  }

  void Start() {
    parser_.header_limit(static_cast<std::uint32_t>(s_.opts.MaxHeadBytes));
    parser_.body_limit(s_.opts.MaxBodyBytes);
    stream_.expires_after(s_.opts.Deadline);
    http::async_read(stream_, buf_, parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->Read(ec);
    });
  }

 private:
  void Read(beast::error_code ec) {
    if (ec == http::error::header_limit) return Write(Response::Text(431, "text/plain; charset=utf-8", "431 request header fields too large\n"));
    if (ec == http::error::body_limit) return Write(Response::Text(413, "text/plain; charset=utf-8", "413 request entity too large\n"));
    if (ec && ec.category() == beast::http::make_error_code(http::error::bad_method).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message && ec != http::error::short_read) {
      return Write(Response::Text(400, "text/plain; charset=utf-8", "400 bad request\n"));
    }
    if (ec) return;  // the peer went away or missed the deadline
    auto& msg = parser_.get();
    Request req;
    req.Method = std::string(msg.method_string());
    req.Target = std::string(msg.target());
    req.Path = req.Target.substr(0, req.Target.find('?'));
    for (const auto& f : msg) req.Headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    req.Body = std::move(msg.body());
    req.RemoteAddr = remote_;
    head_ = req.Method == "HEAD";
    if (!s_.pool) return Write(s_.Route(req));
    asio::post(*s_.pool, [self = shared_from_this(), req = std::move(req)]() mutable {
      Response res = self->s_.Route(req);
      auto& io = self->s_.io;
      asio::post(io, [self = std::move(self), res = std::move(res)]() mutable { self->Write(std::move(res)); });
    });
  }

  void Write(Response r) {
    res_.version(11);
    res_.keep_alive(false);
    res_.result(static_cast<unsigned>(r.Status));
    for (auto& [k, v] : r.Headers) res_.set(k, v);
    res_.body() = std::move(r.Body);
    res_.prepare_payload();
    if (head_) res_.body().clear();
    stream_.expires_after(s_.opts.Deadline);
    http::async_write(stream_, res_, [self = shared_from_this()](beast::error_code, std::size_t) {
      beast::error_code ignored;
      self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    });
  }

  Server::Impl& s_;
  beast::tcp_stream stream_;
  std::string remote_;
  bool head_ = false;
  beast::flat_buffer buf_;
  http::request_parser<http::string_body> parser_;
  http::response<http::string_body> res_;
};

}  // namespace

void Server::Impl::Accept() {
  if (conns >= opts.MaxConnections) {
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
      std::string remote = netio::RemoteAddr(sock.native_handle());
      ++conns;
      std::make_shared<Session>(*this, std::move(sock), std::move(remote))->Start();
    }
    Accept();
  });
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() = default;

errors::Result<std::unique_ptr<Server>> Server::Listen(std::string_view address, Options options) {
  const int fd = TRY(netio::ListenTCP(address));
  auto impl = std::make_unique<Impl>();
  impl->opts = options;
  if (options.Workers > 0) impl->pool.emplace(static_cast<std::size_t>(options.Workers));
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

void Server::Handle(std::string method, std::string path, Handler handler) {
  impl_->routes[std::move(path)][std::move(method)] = std::move(handler);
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

}  // namespace orvane::common::lib::httpserver
