#include "quorvel/rest/server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <list>
#include <map>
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
#include "quorvel/dto/json.h"

namespace quorvel::rest {
namespace {

namespace format = ::orvane::common::lib::format;
namespace logger = ::orvane::common::lib::logger;

using Clock = std::chrono::steady_clock;
using Digest = std::array<unsigned char, SHA256_DIGEST_LENGTH>;

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string StatusText(int code) {
  switch (code) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return format::Sprintf("Status %d", code);
  }
}

HTTPError PlainError(int code, std::string reason = {}) {
  dto::ErrorMessage m;
  m.Reason = reason.empty() ? StatusText(code) : std::move(reason);
  m.Type = "*dto.HTTPError";
  return HTTPError{code, std::move(m)};
}

// ---- request log ----

// RFC 3339 with nanoseconds (trailing zeros of the fraction dropped), local zone.
std::string TimeRFC3339Nano(std::chrono::system_clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns / 1'000'000'000);
  long frac = static_cast<long>(ns % 1'000'000'000);
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (frac != 0) {
    std::string f = format::Sprintf("%09d", frac);
    while (f.back() == '0') f.pop_back();
    out += "." + f;
  }
  const long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  const long a = off < 0 ? -off : off;
  return out + format::Sprintf("%c%02d:%02d", off < 0 ? '-' : '+', a / 3600, a / 60 % 60);
}

// `v` with its last `digits` decimal digits as a fraction, trailing zeros dropped.
std::string Fraction(std::uint64_t v, int digits) {
  std::uint64_t scale = 1;
  for (int i = 0; i < digits; ++i) scale *= 10;
  std::string out = std::to_string(v / scale);
  if (const std::uint64_t f = v % scale; f != 0) {
    std::string fs = std::to_string(f);
    fs.insert(0, static_cast<std::size_t>(digits) - fs.size(), '0');
    while (fs.back() == '0') fs.pop_back();
    out += "." + fs;
  }
  return out;
}

// A duration as "1.5s", "2.345ms", "980µs", "12ns", "1h2m3s".
std::string HumanDuration(std::chrono::nanoseconds d) {
  const auto ns = static_cast<std::uint64_t>(d.count() < 0 ? 0 : d.count());
  if (ns == 0) return "0s";
  if (ns < 1'000) return std::to_string(ns) + "ns";
  if (ns < 1'000'000) return Fraction(ns, 3) + "\u00b5s";
  if (ns < 1'000'000'000) return Fraction(ns, 6) + "ms";
  const std::uint64_t h = ns / 3'600'000'000'000;
  const std::uint64_t m = ns / 60'000'000'000 % 60;
  std::string out;
  if (h > 0) out += std::to_string(h) + "h";
  if (h > 0 || m > 0) out += std::to_string(m) + "m";
  return out + Fraction(ns % 60'000'000'000, 9) + "s";
}

// The request target with the values of secret query parameters replaced.
std::string MaskedURI(const std::string& target) {
  const std::size_t q = target.find('?');
  if (q == std::string::npos) return target;
  std::string out = target.substr(0, q + 1);
  std::string_view query = std::string_view(target).substr(q + 1);
  bool first = true;
  while (true) {
    const std::size_t amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    const std::size_t eq = part.find('=');
    const std::string key = Lower(DecodeURL(part.substr(0, eq), true));
    if (!first) out += '&';
    first = false;
    if (eq != std::string_view::npos && (key == "secretkey" || key == "x-pos-auth")) {
      out += std::string(part.substr(0, eq)) + "=***";
    } else {
      out += part;
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

// What the request log says of one request (or of one refusal of the HTTP layer).
struct LogEntry {
  Clock::time_point start{};
  std::string id, remote_ip, host, method, target, user_agent, error;
  int status = 0;
  std::size_t bytes_in = 0, bytes_out = 0;
};

void WriteRequestLog(const LogEntry& e) {
  const auto latency = e.start == Clock::time_point{} ? Clock::duration::zero() : Clock::now() - e.start;
  nlohmann::ordered_json j;
  j["time"] = TimeRFC3339Nano(std::chrono::system_clock::now());
  j["id"] = e.id;
  j["remote_ip"] = e.remote_ip;
  j["host"] = e.host;
  j["method"] = e.method;
  j["uri"] = MaskedURI(e.target);
  j["user_agent"] = e.user_agent;
  j["status"] = e.status;
  j["error"] = e.error;
  j["latency"] = std::chrono::duration_cast<std::chrono::nanoseconds>(latency).count();
  j["latency_human"] = HumanDuration(latency);
  j["bytes_in"] = e.bytes_in;
  j["bytes_out"] = e.bytes_out;
  if (auto out = logger::Out()) out->Write(dto::DumpJSON(j) + "\n");
}

// A line of the router's own log when its level admits it.
void RouterLog(RouterLevel level, std::string_view message) {
  if (static_cast<int>(level) > static_cast<int>(RouterLevelFor(logger::GetLevel()))) return;
  nlohmann::ordered_json j;
  j["time"] = TimeRFC3339Nano(std::chrono::system_clock::now());
  j["level"] = String(level);
  j["prefix"] = "router";
  j["message"] = message;
  if (auto out = logger::Out()) out->Write(dto::DumpJSON(j) + "\n");
}

// ---- basic auth ----

Digest SHA256Of(std::string_view s) {
  Digest d{};
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d.data());
  return d;
}

// Standard base64 with padding; absent for anything else.
std::optional<std::string> Base64Decode(std::string_view in) {
  if (in.size() % 4 != 0) return std::nullopt;
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < in.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = in[i + static_cast<std::size_t>(k)];
      if (c == '=' && i + 4 == in.size() && k >= 2) {
        v[k] = 0;
        ++pad;
      } else if (pad > 0 || (v[k] = value(c)) < 0) {
        return std::nullopt;
      }
    }
    const std::uint32_t n = static_cast<std::uint32_t>(v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3]);
    out.push_back(static_cast<char>(n >> 16));
    if (pad < 2) out.push_back(static_cast<char>(n >> 8 & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xFF));
  }
  return out;
}

// ---- listener ----

std::string SysText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

bool LoopbackAddress(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&a);
    return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  }
  if (a.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&a);
    if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr)) return true;
    return IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr) && in6->sin6_addr.s6_addr[12] == 127;
  }
  return false;
}

// ---- TLS ----

std::string CommonName(X509* cert) {
  X509_NAME* name = X509_get_subject_name(cert);
  const int i = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (i < 0) return {};
  unsigned char* utf8 = nullptr;
  const int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i)));
  if (n < 0) return {};
  std::string out(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(n));
  OPENSSL_free(utf8);
  return out;
}

// After the standard verification: names the clients of verified chains. Never refuses.
int VerifyClient(int preverify_ok, X509_STORE_CTX* ctx) {
  if (preverify_ok != 1 || X509_STORE_CTX_get_error_depth(ctx) != 0) return preverify_ok;
  STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx);
  for (int i = 0; chain != nullptr && i < sk_X509_num(chain); ++i) {
    X509* cert = sk_X509_value(chain, i);
    if (X509_NAME_cmp(X509_get_subject_name(cert), X509_get_issuer_name(cert)) != 0) {
      logger::Debugf("tls client [%v] auth", CommonName(cert));
    }
  }
  return preverify_ok;
}

std::string OpenSSLErrors() {
  std::string out;
  while (const unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out;
}

}  // namespace

RouterLevel RouterLevelFor(int l) {
  if (l <= logger::ErrorLevel) return RouterLevel::Error;
  if (l == logger::WarnLevel) return RouterLevel::Warn;
  if (l == logger::DebugLevel || l == logger::TraceLevel) return RouterLevel::Debug;
  return RouterLevel::Info;
}

std::string_view String(RouterLevel l) {
  switch (l) {
    case RouterLevel::Error: return "ERROR";
    case RouterLevel::Warn: return "WARN";
    case RouterLevel::Info: return "INFO";
    case RouterLevel::Debug: return "DEBUG";
  }
  return "INFO";
}

namespace {

namespace asio = ::boost::asio;
namespace beast = ::boost::beast;
namespace http = ::boost::beast::http;
namespace ssl = ::boost::asio::ssl;
using tcp = ::boost::asio::ip::tcp;
using error_code = ::boost::system::error_code;

// TLS 1.2 suites: forward secrecy and AEAD only. TLS 1.3 keeps OpenSSL's own list.
constexpr const char* kTLS12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// After a refusal (or the last answer) the connection's sending side is shut and what the
// client still sends is discarded for a short while, so that closing does not reset the
// connection before the client has read the answer.
constexpr auto kLingerTime = std::chrono::seconds(1);
// The first byte of a request is read in pieces of this size.
constexpr std::size_t kReadChunk = 4096;

std::int64_t Ticks() { return Clock::now().time_since_epoch().count(); }

bool IsHTTPError(const error_code& ec) { return ec.category() == http::make_error_code(http::error::bad_target).category(); }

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

}  // namespace

struct Server::Impl {
  Router router;
  ServerOptions options;
  std::vector<Digest> credentials;
  int fd = -1;  // the listener until Serve hands it to the acceptor
  int family = AF_INET;
  bool loopback = false;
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

  template <class Stream>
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

  void Accept();
  void OnAccept(const error_code& ec, tcp::socket socket);
  void EvictOne();
  void StopAll();

  // CORS; true when the request is answered here (a preflight).
  bool CORS(const Request& req, Response& res) const {
    if (options.CORSOrigin.empty()) return false;
    const bool preflight = req.method == "OPTIONS";
    res.SetHeader("Vary", "Origin");
    const std::string origin = req.Header("Origin");
    const bool allowed = !origin.empty() && (options.CORSOrigin == "*" || options.CORSOrigin == origin);
    if (!allowed) {
      if (!preflight) return false;
      res.status = 204;
      return true;
    }
    const std::string allow = options.CORSOrigin == "*" ? "*" : origin;
    if (!preflight) {
      res.SetHeader("Access-Control-Allow-Origin", allow);
      return false;
    }
    res.SetHeader("Vary", "Access-Control-Request-Method");
    res.SetHeader("Vary", "Access-Control-Request-Headers");
    res.SetHeader("Access-Control-Allow-Origin", allow);
    res.SetHeader("Access-Control-Allow-Methods", "GET,PUT,POST,DELETE");
    res.SetHeader("Access-Control-Allow-Headers", "Origin,Content-Type,Accept");
    res.status = 204;
    return true;
  }

  // Basic auth; 0 when the request passes, else the refusal's status.
  int BasicAuth(const Request& req) const {
    if (credentials.empty()) return 0;
    const std::string auth = req.Header("Authorization");
    if (auth.size() <= 6 || Lower(auth.substr(0, 5)) != "basic" || auth[5] != ' ') return 401;
    auto decoded = Base64Decode(std::string_view(auth).substr(6));
    if (!decoded) return 400;
    int status = 401;
    if (decoded->find(':') != std::string::npos) {
      const Digest got = SHA256Of(*decoded);
      int match = 0;
      for (const Digest& want : credentials) match |= CRYPTO_memcmp(got.data(), want.data(), got.size()) == 0;
      if (match) status = 0;
    }
    OPENSSL_cleanse(decoded->data(), decoded->size());
    return status;
  }

  // The middlewares in front of the router; true when they answered (error: the log's text).
  bool Middlewares(const Request& req, Response& res, std::string& error) const {
    if (CORS(req, res)) return true;
    if (const int status = BasicAuth(req); status != 0) {
      HTTPError e = PlainError(status);
      if (status == 401) res.SetHeader("WWW-Authenticate", "basic realm=Restricted");
      WriteError(res, e);
      error = e.Text();
      return true;
    }
    return false;
  }

  // The route's answer; a handler that throws is answered 500.
  std::string Route(const Request& req, Response& res) const {
    try {
      return router.Serve(req, res);
    } catch (const std::exception& ex) {
      RouterLog(RouterLevel::Error, ex.what());
    } catch (...) {
      RouterLog(RouterLevel::Error, "unknown exception");
    }
    res = Response{};
    HTTPError e = PlainError(500);
    WriteError(res, e);
    return e.Text();
  }
};

// One connection: reads a request head, runs the middlewares, reads the body, has the pool run
// the route, writes the answer; then the next request or the close. All of it on the
// connection's strand (the socket's executor); only the route runs elsewhere.
template <class Stream>
class Server::Impl::Session : public Conn, public std::enable_shared_from_this<Session<Stream>> {
 public:
  static constexpr bool kTLS = !std::is_same_v<Stream, beast::tcp_stream>;

  Session(Impl& srv, Stream stream, std::string remote)
      : srv_(srv),
        stream_(std::move(stream)),
        remote_(std::move(remote)),
        buffer_(srv.options.MaxHeadBytes + (64 << 10)),
        linger_(stream_.get_executor()) {}
  ~Session() override { srv_.Remove(this); }

  void Start() {
    since = Ticks();
    if constexpr (kTLS) {
      Lowest().expires_after(srv_.options.TLSHandshakeTimeout);
      stream_.async_handshake(ssl::stream_base::server, [self = this->shared_from_this()](const error_code& ec) {
        if (self->closed_) return;
        if (ec) {
          logger::Debugf("tls handshake with %v: %v", self->remote_, ec.message());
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
      if (self->head_started_) self->LogOnly(503, "connection limit reached");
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
  beast::tcp_stream& Lowest() { return beast::get_lowest_layer(stream_); }

  // Waits up to `timeout` for the first byte of the next request.
  void WaitRequest(ServerOptions::Duration timeout) {
    waiting = true;
    since = Ticks();
    head_started_ = false;
    if (srv_.closing) return Close();
    if (buffer_.size() > 0) return ReadHead();
    Lowest().expires_after(timeout);
    stream_.async_read_some(buffer_.prepare(kReadChunk),
                            [self = this->shared_from_this()](const error_code& ec, std::size_t n) {
                              if (self->closed_) return;
                              if (ec) return self->Close();  // the client left, or stayed silent
                              self->buffer_.commit(n);
                              self->ReadHead();
                            });
  }

  void ReadHead() {
    head_started_ = true;
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(srv_.options.MaxHeadBytes));
    parser_->body_limit(srv_.options.PayloadLimit);
    req_ = Request{};
    pre_ = Response{};
    log_ = LogEntry{};
    Lowest().expires_after(srv_.options.HeadTimeout);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = this->shared_from_this()](const error_code& ec, std::size_t) { self->OnHead(ec); });
  }

  void TakeHead() {
    const auto& m = parser_->get();
    req_.method = std::string(m.method_string());
    req_.target = std::string(m.target());
    req_.path = DecodeURL(std::string_view(req_.target).substr(0, req_.target.find('?')), false);
    for (const auto& f : m) req_.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    req_.remote_addr = remote_;
    log_.start = Clock::now();
    log_.remote_ip = remote_;
    log_.id = req_.Header("X-Request-Id");
    log_.host = req_.Header("Host");
    log_.method = req_.method;
    log_.target = req_.target;
    log_.user_agent = req_.Header("User-Agent");
  }

  // Why the head's framing cannot be served ("" when it can).
  std::string FramingFault() const {
    if (req_.headers.size() > srv_.options.MaxHeaderFields) return "too many header fields";
    int lengths = 0, codings = 0;
    for (const auto& [k, v] : req_.headers) {
      if (beast::iequals(k, "Content-Length")) {
        ++lengths;
        if (v.find(',') != std::string::npos) ++lengths;
      } else if (beast::iequals(k, "Transfer-Encoding")) {
        ++codings;
        std::string_view t = v;
        while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
        while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
        if (!beast::iequals(t, "chunked")) ++codings;
      }
    }
    if (lengths > 1) return "more than one Content-Length";
    if (codings > 1) return "unsupported transfer coding";
    const unsigned version = parser_->get().version();
    if (version != 10 && version != 11) return "unsupported HTTP version";
    return {};
  }

  void OnHead(const error_code& ec) {
    if (closed_) return;
    waiting = false;
    TakeHead();
    if (ec) return Failed(ec, "request head");
    if (const std::string fault = FramingFault(); !fault.empty()) {
      return Refuse(fault == "too many header fields" ? 431 : 400, fault);
    }
    Response res;
    std::string error;
    if (srv_.Middlewares(req_, res, error)) {
      if (!parser_->is_done()) close_after_ = true;  // the body stays unread
      return Answer(std::move(res), std::move(error));
    }
    pre_ = std::move(res);  // what the middlewares add to the answer (CORS)
    if (parser_->is_done()) return Dispatch();
    if (beast::iequals(req_.Header("Expect"), "100-continue")) {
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
    Lowest().expires_after(srv_.options.ReadTimeout);
    http::async_read(stream_, buffer_, *parser_, [self = this->shared_from_this()](const error_code& ec, std::size_t) {
      if (self->closed_) return;
      if (ec) return self->Failed(ec, "request body");
      self->req_.body = std::move(self->parser_->get().body());
      self->Dispatch();
    });
  }

  // A read that ended in an error: the refusal it deserves, or a quiet close.
  void Failed(const error_code& ec, std::string_view what) {
    if (ec == beast::error::timeout) {
      LogOnly(408, format::Sprintf("%s not complete in time", what));
      return Close();
    }
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) return Refuse(431, "request head too large");
    if (ec == http::error::body_limit) return Refuse(413, "request body too large");
    if (ec == http::error::end_of_stream || ec == http::error::partial_message || !IsHTTPError(ec)) {
      if (ec != asio::error::operation_aborted) LogOnly(400, format::Sprintf("%s cut short", what));
      return Close();
    }
    Refuse(400, format::Sprintf("malformed %s: %s", what, ec.message()));
  }

  void Dispatch() {
    auto self = this->shared_from_this();
    asio::post(*srv_.pool, [self, work = asio::make_work_guard(srv_.io)] {
      auto res = std::make_shared<Response>(std::move(self->pre_));
      std::string error = self->srv_.Route(self->req_, *res);
      asio::post(self->stream_.get_executor(), [self, res, error = std::move(error)]() mutable {
        if (self->closed_) return;
        self->Answer(std::move(*res), std::move(error));
      });
    });
  }

  // A refusal of this layer: the error answer, then the connection is closed.
  void Refuse(int status, const std::string& reason) {
    close_after_ = true;
    Response res;
    HTTPError e = PlainError(status);
    WriteError(res, e);
    Answer(std::move(res), format::Sprintf("code=%d, message=%s: %s", status, e.Message.Reason, reason));
  }

  // A request the connection gives up on without an answer: only its log line.
  void LogOnly(int status, const std::string& reason) {
    log_.status = status;
    log_.error = format::Sprintf("code=%d, message=%s", status, reason);
    WriteRequestLog(log_);
  }

  void Answer(Response res, std::string error) {
    waiting = false;
    ++served_;
    if (served_ >= srv_.options.MaxRequestsPerConnection && !last_round_) TakeReceived();
    const bool keep = !close_after_ && parser_ && parser_->is_header_done() && parser_->get().keep_alive() &&
                      !srv_.closing && (!last_round_ || BufferedHead());
    out_ = {};
    out_.version(11);
    out_.result(static_cast<unsigned>(res.status));
    for (auto& [k, v] : res.headers) out_.insert(k, v);
    if (!res.content_type.empty()) out_.set(http::field::content_type, res.content_type);
    if (!keep) out_.set(http::field::connection, "close");
    const bool bodyless = res.status == 204 || res.status == 304 || res.status < 200;
    if (!bodyless) out_.content_length(res.body.size());
    if (req_.method != "HEAD" && !bodyless) out_.body() = std::move(res.body);
    log_.status = res.status;
    log_.error = std::move(error);
    log_.bytes_in = req_.body.size();
    log_.bytes_out = out_.body().size();
    Lowest().expires_after(srv_.options.WriteTimeout);
    http::async_write(stream_, out_, [self = this->shared_from_this(), keep](const error_code& ec, std::size_t) {
      WriteRequestLog(self->log_);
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
    if constexpr (!kTLS) {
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
  Stream stream_;
  const std::string remote_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::response<http::string_body> out_;
  Request req_;
  Response pre_;
  LogEntry log_;
  std::size_t served_ = 0;
  bool head_started_ = false;
  bool close_after_ = false;
  bool last_round_ = false;  // the request limit is reached
  bool closed_ = false;
  asio::steady_timer linger_;
  Clock::time_point linger_until_{};
  std::size_t drained_ = 0;
  std::array<char, 16 << 10> scratch_{};
};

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
      logger::Errorf("http: accept error: %s; retrying in %v", SysText(err), HumanDuration(delay));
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
  auto endpoint = socket.remote_endpoint(ignored);
  auto address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  std::string remote = address.to_string();
  std::shared_ptr<Conn> conn;
  if (tls) {
    auto s = std::make_shared<Session<beast::ssl_stream<beast::tcp_stream>>>(
        *this, beast::ssl_stream<beast::tcp_stream>(beast::tcp_stream(std::move(socket)), *tls), std::move(remote));
    {
      std::lock_guard l(conns_mu);
      conns.emplace(s.get(), s);
    }
    s->Start();
  } else {
    auto s = std::make_shared<Session<beast::tcp_stream>>(*this, beast::tcp_stream(std::move(socket)), std::move(remote));
    {
      std::lock_guard l(conns_mu);
      conns.emplace(s.get(), s);
    }
    s->Start();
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

Server::Server(Router router, ServerOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->router = std::move(router);
  impl_->options = std::move(options);
  for (auto& c : impl_->options.Credentials) {
    impl_->credentials.push_back(SHA256Of(c));
    OPENSSL_cleanse(c.data(), c.size());
  }
  impl_->options.Credentials.clear();
  if (impl_->options.MaxConnections == 0) impl_->options.MaxConnections = 1;
  if (impl_->options.MaxRequestsPerConnection == 0) impl_->options.MaxRequestsPerConnection = 1;
  if (impl_->options.IOThreads == 0) impl_->options.IOThreads = 1;
  if (impl_->options.Threads == 0) impl_->options.Threads = 1;
}

Server::~Server() {
  if (impl_->fd >= 0) ::close(impl_->fd);
}

errors::Result<void> Server::Listen(std::string_view address) {
  const std::string addr(address);
  auto fail = [&](std::string_view what) { return errors::Errorf("listen tcp %s: %s", addr, what); };
  std::string host, port;
  if (!addr.empty() && addr[0] == '[') {
    const std::size_t end = addr.find("]:");
    if (end == std::string::npos) return fail(format::Sprintf("address %s: missing port in address", addr));
    host = addr.substr(1, end - 1);
    port = addr.substr(end + 2);
  } else {
    const std::size_t colon = addr.rfind(':');
    if (colon == std::string::npos) return fail(format::Sprintf("address %s: missing port in address", addr));
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* list = nullptr;
  if (const int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &list); rc != 0) {
    return fail(format::Sprintf("lookup %s: %s", addr, gai_strerror(rc)));
  }
  // Every address when no host is given: the IPv6 wildcard serving IPv4 too, where there is one.
  const addrinfo* pick = list;
  if (host.empty()) {
    for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
      if (a->ai_family == AF_INET6) pick = a;
    }
  }
  int err = 0;
  std::string op = "socket";
  int fd = -1;
  for (const addrinfo* a = pick; a != nullptr; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      err = errno;
      op = "socket";
      continue;
    }
    const int one = 1, zero = 0;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // inherited by accepted sockets
    if (a->ai_family == AF_INET6 && host.empty()) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0) {
      err = errno;
      op = "bind";
    } else if (::listen(fd, SOMAXCONN) != 0) {
      err = errno;
      op = "listen";
    } else {
      break;
    }
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(list);
  if (fd < 0) return fail(format::Sprintf("%s: %s", op, SysText(err)));
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
  impl_->loopback = LoopbackAddress(bound);
  impl_->family = bound.ss_family;
  impl_->port = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                            : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  impl_->fd = fd;
  return {};
}

int Server::Port() const { return impl_->port; }

bool Server::IsLoopback() const { return impl_->loopback; }

errors::Result<void> Server::UseTLS(const tlsmanager::X509KeyPair& pair, std::string_view root_pem) {
  std::vector<std::shared_ptr<X509>> roots;
  BIO* bio = BIO_new_mem_buf(root_pem.data(), static_cast<int>(root_pem.size()));
  while (X509* c = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) roots.emplace_back(c, X509_free);
  BIO_free(bio);
  ERR_clear_error();
  if (roots.empty()) return errors::Errorf("no certificate found in root certificate PEM");

  std::unique_ptr<ssl::context> ctx;
  try {
    ctx = std::make_unique<ssl::context>(ssl::context::tls_server);
  } catch (const std::exception& e) {
    return errors::Errorf("failed to make TLS context: %s", e.what());
  }
  SSL_CTX* h = ctx->native_handle();
  SSL_CTX_set_min_proto_version(h, TLS1_2_VERSION);
  SSL_CTX_set_options(h, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_COMPRESSION);
  if (SSL_CTX_set_cipher_list(h, kTLS12Ciphers) != 1) return errors::Errorf("failed to set TLS 1.2 ciphers: %s", OpenSSLErrors());
  static constexpr unsigned char kSessionContext[] = "quorvel-api";
  SSL_CTX_set_session_id_context(h, kSessionContext, sizeof kSessionContext - 1);
  TRY(tlsmanager::UseKeyPair(h, pair));
  X509_STORE* store = SSL_CTX_get_cert_store(h);
  for (const auto& c : roots) {
    if (X509_STORE_add_cert(store, c.get()) != 1 || SSL_CTX_add_client_CA(h, c.get()) != 1) {
      return errors::Errorf("failed to add root certificate: %s", OpenSSLErrors());
    }
  }
  SSL_CTX_set_verify(h, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, VerifyClient);
  impl_->tls = std::move(ctx);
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
  s.pool.emplace(s.options.Threads);
  asio::post(s.accept_strand, [&s] { s.Accept(); });
  std::vector<std::thread> extra;
  for (std::size_t i = 1; i < s.options.IOThreads; ++i) extra.emplace_back([&s] { s.io.run(); });
  s.io.run();
  for (auto& t : extra) t.join();
  s.pool->join();
  s.pool.reset();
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

}  // namespace quorvel::rest
