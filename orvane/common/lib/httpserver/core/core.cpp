// The one Boost.Beast unit of the HTTP servers: every template of Beast and Asio the servers
// use is compiled here, once.
#include "orvane/common/lib/httpserver/core/core.h"

#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "orvane/common/lib/format/format.h"
#include "orvane/common/lib/logger/logger.h"
#include "orvane/common/lib/netio/net.h"

namespace orvane::common::lib::httpserver::core {
namespace {

namespace asio = ::boost::asio;
namespace beast = ::boost::beast;
namespace http = ::boost::beast::http;
namespace ssl = ::boost::asio::ssl;
namespace format = ::orvane::common::lib::format;
namespace logger = ::orvane::common::lib::logger;
namespace netio = ::orvane::common::lib::netio;
using tcp = ::boost::asio::ip::tcp;
using error_code = ::boost::system::error_code;
using Clock = std::chrono::steady_clock;

// After a refusal (or the last answer) the connection's sending side is shut and what the
// client still sends is discarded for a short while, so that closing does not reset the
// connection before the client has read the answer.
constexpr auto kLingerTime = std::chrono::seconds(1);
// The most one read takes while waiting for the first byte of a request.
constexpr std::size_t kReadChunk = 4096;

std::int64_t Ticks() { return Clock::now().time_since_epoch().count(); }

bool IsHTTPError(const error_code& ec) { return ec.category() == http::make_error_code(http::error::bad_target).category(); }

// A duration as the accept loop's log line writes it: "5ms", "1s".
std::string Millis(Clock::duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms % 1000 == 0 ? format::Sprintf("%ds", ms / 1000) : format::Sprintf("%dms", ms);
}

// A connection as the accept loop sees it: whether it waits for its client, and since when.
class Conn {
 public:
  virtual ~Conn() = default;
  // Closes the connection if it still waits for its client (request head, idle, handshake).
  virtual void Evict() = 0;
  // Stop: closes the connection if it waits for its client, else after the answer in progress.
  virtual void Shutdown() = 0;

  std::atomic<bool> waiting{true};
  std::atomic<std::int64_t> since{0};
};

// The bytes of one connection: TCP, or TLS over it. The HTTP reads and writes run on this one
// type, so that Beast's templates are compiled once for both.
class Transport {
 public:
  using executor_type = beast::tcp_stream::executor_type;
  // A completion handler with its type erased; like every handler of the connection it runs on
  // the connection's executor (its strand).
  using IOHandler = asio::executor_binder<std::move_only_function<void(error_code, std::size_t)>, executor_type>;
  using DoneHandler = std::function<void(const error_code&)>;

  virtual ~Transport() = default;
  // The TCP layer: deadlines, the socket.
  virtual beast::tcp_stream& Tcp() = 0;
  virtual bool TLS() const = 0;
  // The server side of the TLS handshake (TLS only).
  virtual void Handshake(DoneHandler h) = 0;

  executor_type get_executor() { return Tcp().get_executor(); }

  // Reads into the first buffer of the sequence (a read may fill less than offered).
  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& b) {
          const auto first = asio::buffer_sequence_begin(b);
          ReadSome(first == asio::buffer_sequence_end(b) ? asio::mutable_buffer() : asio::mutable_buffer(*first),
                   Erase(std::move(handler)));
        },
        token, buffers);
  }
  // Writes the buffers gathered.
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& b) {
          WriteSome(Buffers(asio::buffer_sequence_begin(b), asio::buffer_sequence_end(b)), Erase(std::move(handler)));
        },
        token, buffers);
  }

 protected:
  using Buffers = std::vector<asio::const_buffer>;
  template <class Handler>
  IOHandler Erase(Handler h) {
    return asio::bind_executor(get_executor(), std::move_only_function<void(error_code, std::size_t)>(std::move(h)));
  }
  virtual void ReadSome(asio::mutable_buffer b, IOHandler h) = 0;
  virtual void WriteSome(Buffers b, IOHandler h) = 0;
};

class TCPTransport final : public Transport {
 public:
  explicit TCPTransport(tcp::socket s) : s_(std::move(s)) {}
  beast::tcp_stream& Tcp() override { return s_; }
  bool TLS() const override { return false; }
  void Handshake(DoneHandler h) override { asio::post(s_.get_executor(), [h = std::move(h)] { h(error_code()); }); }

 private:
  void ReadSome(asio::mutable_buffer b, IOHandler h) override { s_.async_read_some(b, std::move(h)); }
  void WriteSome(Buffers b, IOHandler h) override { s_.async_write_some(b, std::move(h)); }
  beast::tcp_stream s_;
};

class TLSTransport final : public Transport {
 public:
  TLSTransport(tcp::socket s, ssl::context& ctx) : s_(beast::tcp_stream(std::move(s)), ctx) {}
  beast::tcp_stream& Tcp() override { return beast::get_lowest_layer(s_); }
  bool TLS() const override { return true; }
  void Handshake(DoneHandler h) override {
    s_.async_handshake(ssl::stream_base::server, asio::bind_executor(s_.get_executor(), std::move(h)));
  }

 private:
  void ReadSome(asio::mutable_buffer b, IOHandler h) override { s_.async_read_some(b, std::move(h)); }
  void WriteSome(Buffers b, IOHandler h) override { s_.async_write_some(b, std::move(h)); }
  beast::ssl_stream<beast::tcp_stream> s_;
};

}  // namespace

struct Server::Impl {
  Impl(int listener, Service& s, Options o) : service(s), options(std::move(o)), fd(listener) {
    if (options.MaxConnections == 0) options.MaxConnections = 1;
    if (options.MaxRequestsPerConnection == 0) options.MaxRequestsPerConnection = 1;
    if (options.IOThreads == 0) options.IOThreads = 1;
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
    family = bound.ss_family;
    port = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                       : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  }
  ~Impl() {
    if (fd >= 0) ::close(fd);
  }

  Service& service;
  Options options;
  int fd = -1;  // the listener until Serve hands it to the acceptor
  int family = AF_INET;
  int port = 0;
  std::unique_ptr<ssl::context> tls;  // made by UseTLS only

  asio::io_context io;
  asio::strand<asio::io_context::executor_type> accept_strand{io.get_executor()};
  tcp::acceptor acceptor{io};
  asio::steady_timer backoff{io};
  std::optional<asio::thread_pool> pool;

  std::mutex mu;  // stopping, serving
  bool stopping = false;
  bool serving = false;
  std::atomic<bool> closing{false};  // read by the connections

  // The accept loop's own state (accept_strand).
  bool accept_busy = false;
  bool stopped = false;
  Clock::duration delay{};
  Clock::time_point last_accept_log{};
  std::optional<errors::Error> accept_error;

  std::mutex conns_mu;
  std::map<Conn*, std::weak_ptr<Conn>> conns;

  class Session;

  std::size_t Active() {
    std::lock_guard l(conns_mu);
    return conns.size();
  }
  void Kick() {
    asio::post(accept_strand, [this] {
      if (!accept_busy) Accept();
    });
  }
  void Remove(Conn* c) {
    {
      std::lock_guard l(conns_mu);
      conns.erase(c);
    }
    Kick();
  }
  void Start(std::unique_ptr<Transport> transport, Peer peer);

  void Accept();
  void OnAccept(const error_code& ec, tcp::socket socket);
  void EvictOne();
  void StopAll();
};

// One connection: reads a request head, lets the exchange screen it, reads the body, has the
// pool serve it, writes the answer; then the next request or the close. All of it on the
// connection's strand (the socket's executor); only Serve runs elsewhere.
class Server::Impl::Session : public Conn, public std::enable_shared_from_this<Session> {
 public:
  Session(Impl& srv, std::unique_ptr<Transport> transport, Peer peer)
      : srv_(srv),
        transport_(std::move(transport)),
        stream_(*transport_),
        peer_(std::move(peer)),
        buffer_(srv.options.MaxHeadBytes + (64 << 10)) {}
  ~Session() override { srv_.Remove(this); }

  void Start() {
    since = Ticks();
    if (stream_.TLS()) {
      Lowest().expires_after(srv_.options.TLSHandshakeTimeout);
      stream_.Handshake([self = this->shared_from_this()](const error_code& ec) {
        if (self->closed_) return;
        if (ec) {
          logger::Debugf("tls handshake with %v: %v", self->peer_.ip, ec.message());
          return self->Close();
        }
        self->WaitRequest(self->srv_.options.HeadTimeout);
      });
    } else {
      WaitRequest(srv_.options.HeadTimeout);
    }
  }

  void Evict() override {
    asio::post(stream_.get_executor(), [self = this->shared_from_this()] {
      if (self->closed_ || !self->waiting) return self->srv_.Kick();
      if (self->exchange_) self->GiveUp(503, "connection limit reached");
      self->Close();
    });
  }

  void Shutdown() override {
    asio::post(stream_.get_executor(), [self = this->shared_from_this()] {
      if (self->closed_) return;
      self->close_after_ = true;
      if (self->waiting) self->Close();
    });
  }

 private:
  beast::tcp_stream& Lowest() { return stream_.Tcp(); }

  // The deadline of a step of reading the request: `timeout` from now, and no later than the
  // bound of the whole request.
  void ReadDeadline(Options::Duration timeout) {
    const auto at = Clock::now() + timeout;
    Lowest().expires_at(srv_.options.RequestTimeout.count() > 0 ? std::min(at, request_until_) : at);
  }

  // Waits up to `timeout` for the first byte of the next request.
  void WaitRequest(Options::Duration timeout) {
    waiting = true;
    since = Ticks();
    exchange_.reset();
    if (srv_.closing) return Close();
    request_until_ = Clock::now() + srv_.options.RequestTimeout;
    if (buffer_.size() > 0) return ReadHead();
    ReadDeadline(timeout);
    stream_.async_read_some(buffer_.prepare(kReadChunk),
                            [self = this->shared_from_this()](const error_code& ec, std::size_t n) {
                              if (self->closed_) return;
                              if (ec) return self->Close();  // the client left, or stayed silent
                              self->buffer_.commit(n);
                              self->ReadHead();
                            });
  }

  void ReadHead() {
    exchange_ = srv_.service.Begin(peer_);
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(srv_.options.MaxHeadBytes));
    parser_->body_limit(srv_.options.PayloadLimit);
    head_method_ = false;
    ReadDeadline(srv_.options.HeadTimeout);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = this->shared_from_this()](const error_code& ec, std::size_t) { self->OnHead(ec); });
  }

  // Why the head's framing cannot be served ("" when it can).
  std::string FramingFault() const {
    const auto& m = parser_->get();
    std::size_t fields = 0;
    int lengths = 0, codings = 0;
    for (const auto& f : m) {
      ++fields;
      const std::string_view k = f.name_string(), v = f.value();
      if (beast::iequals(k, "Content-Length")) {
        ++lengths;
        if (v.find(',') != std::string_view::npos) ++lengths;
      } else if (beast::iequals(k, "Transfer-Encoding")) {
        ++codings;
        std::string_view t = v;
        while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
        while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
        if (!beast::iequals(t, "chunked")) ++codings;
      }
    }
    if (fields > srv_.options.MaxHeaderFields) return "too many header fields";
    if (lengths > 1) return "more than one Content-Length";
    if (codings > 1) return "unsupported transfer coding";
    const unsigned version = m.version();
    if (version != 10 && version != 11) return "unsupported HTTP version";
    return {};
  }

  // Hands the exchange what was read of the head.
  void TakeHead() {
    const auto& m = parser_->get();
    Head head;
    head.method = std::string(m.method_string());
    head.target = std::string(m.target());
    for (const auto& f : m) head.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    head_method_ = head.method == "HEAD";
    exchange_->TakeHead(std::move(head));
  }

  void OnHead(const error_code& ec) {
    if (closed_) return;
    waiting = false;
    const std::string fault = ec ? std::string() : FramingFault();
    TakeHead();
    if (ec) return Failed(ec, "request head");
    if (!fault.empty()) return Refuse(fault == "too many header fields" ? 431 : 400, fault);
    Response res;
    if (exchange_->Screen(res)) {
      if (!parser_->is_done()) close_after_ = true;  // the body stays unread
      return Answer(std::move(res));
    }
    if (parser_->is_done()) return Dispatch();
    if (beast::iequals(parser_->get()[http::field::expect], "100-continue")) {
      static constexpr std::string_view k100 = "HTTP/1.1 100 Continue\r\n\r\n";
      Lowest().expires_after(srv_.options.WriteTimeout);
      return asio::async_write(stream_, asio::buffer(k100.data(), k100.size()),
                               [self = this->shared_from_this()](const error_code& e, std::size_t) {
                                 if (self->closed_) return;
                                 if (e) return self->Close();
                                 self->ReadBody();
                               });
    }
    ReadBody();
  }

  void ReadBody() {
    ReadDeadline(srv_.options.ReadTimeout);
    http::async_read(stream_, buffer_, *parser_, [self = this->shared_from_this()](const error_code& ec, std::size_t) {
      if (self->closed_) return;
      if (ec) return self->Failed(ec, "request body");
      self->Dispatch();
    });
  }

  // A read that ended in an error: the refusal it deserves, or a quiet close.
  void Failed(const error_code& ec, std::string_view what) {
    if (ec == beast::error::timeout) {
      GiveUp(408, format::Sprintf("%s not complete in time", what));
      return Close();
    }
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) return Refuse(431, "request head too large");
    if (ec == http::error::body_limit) return Refuse(413, "request body too large");
    if (ec == http::error::end_of_stream || ec == http::error::partial_message || !IsHTTPError(ec)) {
      if (ec != asio::error::operation_aborted) GiveUp(400, format::Sprintf("%s cut short", what));
      return Close();
    }
    Refuse(400, format::Sprintf("malformed %s: %s", what, ec.message()));
  }

  void Dispatch() {
    std::string body = std::move(parser_->get().body());
    if (!srv_.pool) {
      Response res;
      exchange_->Serve(std::move(body), res);
      return Answer(std::move(res));
    }
    auto self = this->shared_from_this();
    asio::post(*srv_.pool, [self, body = std::move(body), work = asio::make_work_guard(srv_.io)]() mutable {
      auto res = std::make_shared<Response>();
      self->exchange_->Serve(std::move(body), *res);
      asio::post(self->stream_.get_executor(), [self, res]() mutable {
        if (self->closed_) return;
        self->Answer(std::move(*res));
      });
    });
  }

  // A refusal of this layer: the exchange's answer, then the connection is closed.
  void Refuse(int status, const std::string& reason) {
    close_after_ = true;
    Response res;
    exchange_->Refuse(status, reason, res);
    Answer(std::move(res));
  }

  // A request the connection gives up on without an answer.
  void GiveUp(int status, const std::string& reason) {
    Outcome o;
    o.status = status;
    o.reason = reason;
    exchange_->End(o);
    exchange_.reset();
  }

  void Answer(Response res) {
    waiting = false;
    ++served_;
    if (served_ >= srv_.options.MaxRequestsPerConnection && !last_round_) TakeReceived();
    const bool keep = !close_after_ && !res.close && parser_ && parser_->is_header_done() &&
                      parser_->get().keep_alive() && !srv_.closing && (!last_round_ || BufferedHead());
    out_ = {};
    out_.version(11);
    out_.result(static_cast<unsigned>(res.status));
    for (auto& [k, v] : res.headers) out_.insert(k, v);
    if (!keep) out_.set(http::field::connection, "close");
    const bool bodyless = res.status == 204 || res.status == 304 || res.status < 200;
    if (!bodyless) out_.content_length(res.body.size());
    if (!head_method_ && !bodyless) out_.body() = std::move(res.body);
    Lowest().expires_after(srv_.options.WriteTimeout);
    http::async_write(stream_, out_, [self = this->shared_from_this(), keep, status = res.status](const error_code& ec, std::size_t) {
      Outcome o;
      o.status = status;
      o.answered = true;
      o.bytes_out = self->out_.body().size();
      self->exchange_->End(o);
      self->exchange_.reset();
      if (self->closed_) return;
      if (ec) return self->Close();
      self->out_ = {};
      if (!keep) return self->Linger();
      self->WaitRequest(self->srv_.options.IdleTimeout);
    });
  }

  // The request limit is reached: what the client has sent so far (pipelined requests) is
  // taken into the buffer and still answered; nothing more is read for new requests.
  void TakeReceived() {
    last_round_ = true;
    if (!stream_.TLS()) {
      error_code e;
      std::size_t n = Lowest().socket().available(e);
      n = std::min(n, buffer_.max_size() - buffer_.size());
      if (e || n == 0) return;
      const std::size_t got = Lowest().socket().read_some(buffer_.prepare(n), e);  // there: no waiting
      if (!e) buffer_.commit(got);
    }
  }

  // Whether the buffer holds a whole request head.
  bool BufferedHead() const {
    const auto data = buffer_.data();
    return std::string_view(static_cast<const char*>(data.data()), data.size()).find("\r\n\r\n") != std::string_view::npos;
  }

  // Shuts the sending side, discards what the client still sends for a moment, then closes.
  void Linger() {
    waiting = false;
    error_code ignored;
    Lowest().socket().shutdown(tcp::socket::shutdown_send, ignored);
    linger_until_ = Clock::now() + kLingerTime;
    Drain();
  }

  void Drain() {
    Lowest().expires_at(linger_until_);
    Lowest().async_read_some(asio::buffer(scratch_), [self = this->shared_from_this()](const error_code& ec, std::size_t n) {
      if (self->closed_) return;
      self->drained_ += n;
      if (ec || self->drained_ > self->srv_.options.PayloadLimit) return self->Close();
      self->Drain();
    });
  }

  void Close() {
    if (closed_) return;
    closed_ = true;
    waiting = false;
    error_code ignored;
    Lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
    Lowest().close();
  }

  Impl& srv_;
  const std::unique_ptr<Transport> transport_;
  Transport& stream_;
  const Peer peer_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::response<http::string_body> out_;
  std::unique_ptr<Exchange> exchange_;  // the request being read or answered
  Clock::time_point request_until_{};   // with RequestTimeout: the end of reading this request
  std::size_t served_ = 0;
  bool head_method_ = false;  // the request is a HEAD: the answer goes without its body
  bool close_after_ = false;
  bool last_round_ = false;  // the request limit is reached
  bool closed_ = false;
  Clock::time_point linger_until_{};
  std::size_t drained_ = 0;
  std::array<char, 16 << 10> scratch_{};
};

void Server::Impl::Start(std::unique_ptr<Transport> transport, Peer peer) {
  auto s = std::make_shared<Session>(*this, std::move(transport), std::move(peer));
  {
    std::lock_guard l(conns_mu);
    conns.emplace(s.get(), s);
  }
  s->Start();
}

void Server::Impl::Accept() {
  if (stopped) return;
  accept_busy = true;
  if (Active() >= options.MaxConnections) {
    // Full: wait until a connection is pending, then make room for it.
    acceptor.async_wait(tcp::acceptor::wait_read, asio::bind_executor(accept_strand, [this](const error_code& ec) {
                          accept_busy = false;
                          if (ec || stopped) return;
                          if (Active() < options.MaxConnections) return Accept();
                          EvictOne();  // the room it makes kicks the loop again
                        }));
    return;
  }
  acceptor.async_accept(asio::make_strand(io), asio::bind_executor(accept_strand, [this](const error_code& ec, tcp::socket s) {
                          OnAccept(ec, std::move(s));
                        }));
}

void Server::Impl::OnAccept(const error_code& ec, tcp::socket socket) {
  accept_busy = false;
  if (stopped || ec == asio::error::operation_aborted) return;
  if (ec) {
    const int err = ec.value();
    const bool exhausted = err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
    if (!exhausted && (err == ECONNABORTED || err == EPROTO || err == EPERM || err == EINTR || err == EAGAIN)) {
      return Accept();  // that one connection failed
    }
    if (!exhausted) {
      accept_error = errors::Errorf("accept tcp %v: %s", port, SysText(err));
      return StopAll();
    }
    // Out of descriptors or memory: back off (5 ms doubling to 1 s) instead of spinning.
    delay = delay == Clock::duration{} ? std::chrono::milliseconds(5) : std::min<Clock::duration>(delay * 2, std::chrono::seconds(1));
    if (Clock::now() - last_accept_log >= std::chrono::seconds(1)) {
      last_accept_log = Clock::now();
      logger::Errorf("http: accept error: %s; retrying in %v", SysText(err), Millis(delay));
    }
    accept_busy = true;
    backoff.expires_after(delay);
    backoff.async_wait(asio::bind_executor(accept_strand, [this](const error_code& e) {
      accept_busy = false;
      if (!e) Accept();
    }));
    return;
  }
  delay = {};
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  Peer peer;
  peer.addr = netio::RemoteAddr(socket.native_handle());
  std::string port_text;
  netio::SplitHostPort(peer.addr, peer.ip, port_text);
  if (tls) {
    Start(std::make_unique<TLSTransport>(std::move(socket), *tls), std::move(peer));
  } else {
    Start(std::make_unique<TCPTransport>(std::move(socket)), std::move(peer));
  }
  Accept();
}

void Server::Impl::EvictOne() {
  std::shared_ptr<Conn> victim;
  std::int64_t oldest = 0;
  {
    std::lock_guard l(conns_mu);
    for (const auto& [raw, weak] : conns) {
      if (!raw->waiting) continue;
      auto c = weak.lock();
      if (!c) continue;
      const std::int64_t t = c->since;
      if (!victim || t < oldest) {
        victim = std::move(c);
        oldest = t;
      }
    }
  }
  if (victim) victim->Evict();
}

void Server::Impl::StopAll() {
  stopped = true;
  closing = true;
  error_code ignored;
  acceptor.close(ignored);
  backoff.cancel();
  std::vector<std::shared_ptr<Conn>> all;
  {
    std::lock_guard l(conns_mu);
    for (const auto& [raw, weak] : conns) {
      if (auto c = weak.lock()) all.push_back(std::move(c));
    }
  }
  for (auto& c : all) c->Shutdown();
}

Server::Server(int listener, Service& service, Options options)
    : impl_(std::make_unique<Impl>(listener, service, std::move(options))) {}

Server::~Server() = default;

errors::Result<void> Server::UseTLS(ssl_ctx_st* context) {
  try {
    impl_->tls = std::make_unique<ssl::context>(context);
  } catch (const std::exception& e) {
    if (context != nullptr) SSL_CTX_free(context);
    return errors::Errorf("failed to make TLS context: %s", e.what());
  }
  return {};
}

errors::Result<void> Server::Serve() {
  Impl& s = *impl_;
  {
    std::lock_guard l(s.mu);
    if (s.fd < 0) return errors::Errorf("http: server is not listening");
    if (s.stopping) {
      ::close(s.fd);
      s.fd = -1;
      return ErrServerClosed();
    }
    error_code ec;
    s.acceptor.assign(s.family == AF_INET6 ? tcp::v6() : tcp::v4(), s.fd, ec);
    if (ec) return errors::Errorf("http: %s", ec.message());
    s.fd = -1;
    s.serving = true;
  }
  if (s.options.Threads > 0) s.pool.emplace(s.options.Threads);
  asio::post(s.accept_strand, [&s] { s.Accept(); });
  std::vector<std::thread> extra;
  for (std::size_t i = 1; i < s.options.IOThreads; ++i) extra.emplace_back([&s] { s.io.run(); });
  s.io.run();
  for (auto& t : extra) t.join();
  if (s.pool) {
    s.pool->join();
    s.pool.reset();
  }
  std::lock_guard l(s.mu);
  s.serving = false;
  error_code ignored;
  s.acceptor.close(ignored);
  if (s.accept_error && !s.stopping) return *s.accept_error;
  return ErrServerClosed();
}

void Server::Stop() {
  std::lock_guard l(impl_->mu);
  if (impl_->stopping) return;
  impl_->stopping = true;
  // Closing the listener ends the accept loop (now or as soon as it starts); connections that
  // wait for their client close, requests in progress are answered first.
  if (impl_->serving) {
    Impl* s = impl_.get();
    asio::post(s->accept_strand, [s] { s->StopAll(); });
  }
}

std::string SysText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

}  // namespace orvane::common::lib::httpserver::core
