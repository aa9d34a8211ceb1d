#include "quorvel/rest/server.h"

#include <httplib.h>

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
#include <cerrno>
#include <cstring>
#include <ctime>

#include "orvane/common/lib/format/format.h"
#include "orvane/common/lib/logger/logger.h"
#include "quorvel/dto/json.h"

namespace quorvel::rest {
namespace {

namespace format = ::orvane::common::lib::format;
namespace logger = ::orvane::common::lib::logger;

using Clock = std::chrono::steady_clock;
using Digest = std::array<unsigned char, SHA256_DIGEST_LENGTH>;

// A server that takes over a listening socket made elsewhere (so that listen failures keep
// their system error, and port 0 can be read back before serving).
template <class Base>
class Adopting : public Base {
 public:
  using Base::Base;
  void Adopt(int fd) { this->svr_sock_ = fd; }
};

// What the request log needs of the request being served on this thread.
struct RequestState {
  Clock::time_point start{};
  bool started = false;
  std::string error;
};
thread_local RequestState current;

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
    const std::string key = Lower(httplib::detail::decode_url(std::string(part.substr(0, eq)), true));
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

void WriteRequestLog(const httplib::Request& req, const httplib::Response& res) {
  const auto latency = current.started ? Clock::now() - current.start : Clock::duration::zero();
  const std::size_t out_bytes = res.content_provider_ ? res.content_length_ : res.body.size();
  nlohmann::ordered_json j;
  j["time"] = TimeRFC3339Nano(std::chrono::system_clock::now());
  j["id"] = req.get_header_value("X-Request-Id");
  j["remote_ip"] = req.remote_addr;
  j["host"] = req.get_header_value("Host");
  j["method"] = req.method;
  j["uri"] = MaskedURI(req.target);
  j["user_agent"] = req.get_header_value("User-Agent");
  j["status"] = res.status;
  j["error"] = current.error;
  j["latency"] = std::chrono::duration_cast<std::chrono::nanoseconds>(latency).count();
  j["latency_human"] = HumanDuration(latency);
  j["bytes_in"] = req.body.size();
  j["bytes_out"] = out_bytes;
  current = RequestState{};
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

struct Server::Impl {
  Router router;
  ServerOptions options;
  std::vector<Digest> credentials;
  int fd = -1;    // the listener until Serve hands it to the HTTP layer
  int wake = -1;  // a second descriptor of the listener while serving, for Stop
  bool loopback = false;
  int port = 0;
  std::unique_ptr<httplib::Server> http;
  Adopting<httplib::Server>* plain = nullptr;
  Adopting<httplib::SSLServer>* tls = nullptr;
  std::mutex mu;
  bool stopping = false;
  bool serving = false;

  // CORS; true when the request is answered here (a preflight).
  bool CORS(const httplib::Request& req, httplib::Response& res) const {
    if (options.CORSOrigin.empty()) return false;
    const bool preflight = req.method == "OPTIONS";
    res.set_header("Vary", "Origin");
    const std::string origin = req.get_header_value("Origin");
    const bool allowed = !origin.empty() && (options.CORSOrigin == "*" || options.CORSOrigin == origin);
    if (!allowed) {
      if (!preflight) return false;
      res.status = 204;
      return true;
    }
    const std::string allow = options.CORSOrigin == "*" ? "*" : origin;
    if (!preflight) {
      res.set_header("Access-Control-Allow-Origin", allow);
      return false;
    }
    res.set_header("Vary", "Access-Control-Request-Method");
    res.set_header("Vary", "Access-Control-Request-Headers");
    res.set_header("Access-Control-Allow-Origin", allow);
    res.set_header("Access-Control-Allow-Methods", "GET,PUT,POST,DELETE");
    res.set_header("Access-Control-Allow-Headers", "Origin,Content-Type,Accept");
    res.status = 204;
    return true;
  }

  // Basic auth; 0 when the request passes, else the refusal's status.
  int BasicAuth(const httplib::Request& req) const {
    if (credentials.empty()) return 0;
    const std::string auth = req.get_header_value("Authorization");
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

  httplib::Server::HandlerResponse PreRouting(const httplib::Request& req, httplib::Response& res) {
    current = RequestState{Clock::now(), true, {}};
    // A request with neither Content-Length nor Transfer-Encoding has no body (RFC 9112 6.3);
    // the HTTP layer would otherwise read until the client closes ("curl -X POST" without
    // data would wait for the read timeout). The request object is the layer's own, non-const.
    if (!req.has_header("Content-Length") && !req.has_header("Transfer-Encoding")) {
      const_cast<httplib::Request&>(req).set_header("Content-Length", "0");
    }
    bool handled = CORS(req, res);
    if (!handled) {
      if (const int status = BasicAuth(req); status != 0) {
        HTTPError e = PlainError(status);
        if (status == 401) res.set_header("WWW-Authenticate", "basic realm=Restricted");
        WriteError(res, e);
        current.error = e.Text();
        handled = true;
      }
    }
    if (handled && (req.has_header("Content-Length") || req.has_header("Transfer-Encoding"))) {
      // The body stays unread: the connection cannot carry another request.
      res.set_header("Connection", "close");
    }
    return handled ? httplib::Server::HandlerResponse::Handled : httplib::Server::HandlerResponse::Unhandled;
  }

  void Configure(httplib::Server& s) {
    const std::size_t threads = options.Threads > 0 ? options.Threads : 1;
    s.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    s.set_tcp_nodelay(true);
    s.set_read_timeout(options.ReadTimeout);
    s.set_write_timeout(options.WriteTimeout);
    s.set_payload_max_length(options.PayloadLimit);
    s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) { return PreRouting(req, res); });
    auto dispatch = [this](const httplib::Request& req, httplib::Response& res) { current.error = router.Serve(req, res); };
    s.Get(".*", dispatch);
    s.Post(".*", dispatch);
    s.Put(".*", dispatch);
    s.Patch(".*", dispatch);
    s.Delete(".*", dispatch);
    s.Options(".*", dispatch);
    // Answers the HTTP layer makes itself (malformed requests, 413, ...) get an error body too.
    s.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
      if (!res.body.empty() || res.content_provider_) return httplib::Server::HandlerResponse::Unhandled;
      HTTPError e = PlainError(res.status);
      WriteError(res, e);
      if (current.error.empty()) current.error = e.Text();
      return httplib::Server::HandlerResponse::Handled;
    }));
    s.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
      std::string what = "unknown exception";
      try {
        if (ep) std::rethrow_exception(ep);
      } catch (const std::exception& e) {
        what = e.what();
      } catch (...) {
      }
      RouterLog(RouterLevel::Error, what);
      HTTPError e = PlainError(500);
      WriteError(res, e);
      current.error = e.Text();
    });
    s.set_logger([](const httplib::Request& req, const httplib::Response& res) { WriteRequestLog(req, res); });
  }
};

Server::Server(Router router, ServerOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->router = std::move(router);
  impl_->options = std::move(options);
  for (auto& c : impl_->options.Credentials) {
    impl_->credentials.push_back(SHA256Of(c));
    OPENSSL_cleanse(c.data(), c.size());
  }
  impl_->options.Credentials.clear();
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

  errors::Error failure;
  auto setup = [&](SSL_CTX& ctx) -> bool {
    SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION);
    if (auto r = tlsmanager::UseKeyPair(&ctx, pair); !r) {
      failure = r.error();
      return false;
    }
    X509_STORE* store = SSL_CTX_get_cert_store(&ctx);
    for (const auto& c : roots) {
      if (X509_STORE_add_cert(store, c.get()) != 1 || SSL_CTX_add_client_CA(&ctx, c.get()) != 1) {
        failure = errors::Errorf("failed to add root certificate: %s", OpenSSLErrors());
        return false;
      }
    }
    SSL_CTX_set_verify(&ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, VerifyClient);
    return true;
  };
  auto server = std::make_unique<Adopting<httplib::SSLServer>>(setup);
  if (!server->is_valid()) {
    if (failure.IsNil()) failure = errors::Errorf("failed to make TLS context: %s", OpenSSLErrors());
    return failure;
  }
  impl_->tls = server.get();
  impl_->http = std::move(server);
  return {};
}

errors::Result<void> Server::Serve() {
  {
    std::lock_guard l(impl_->mu);
    if (impl_->fd < 0) return errors::Errorf("http: server is not listening");
    if (impl_->stopping) {
      ::close(impl_->fd);
      impl_->fd = -1;
      return ErrServerClosed();
    }
    if (!impl_->http) {
      auto plain = std::make_unique<Adopting<httplib::Server>>();
      impl_->plain = plain.get();
      impl_->http = std::move(plain);
    }
    impl_->Configure(*impl_->http);
    impl_->wake = ::fcntl(impl_->fd, F_DUPFD_CLOEXEC, 0);
    if (impl_->wake < 0) return errors::Errorf("http: %s", SysText(errno));
    if (impl_->tls) {
      impl_->tls->Adopt(impl_->fd);
    } else {
      impl_->plain->Adopt(impl_->fd);
    }
    impl_->serving = true;
  }
  impl_->http->listen_after_bind();
  const int err = errno;
  std::lock_guard l(impl_->mu);
  // The HTTP layer closed its descriptor on the way out; the listener ends with this one.
  ::close(impl_->wake);
  impl_->wake = -1;
  impl_->fd = -1;
  impl_->serving = false;
  if (impl_->stopping) return ErrServerClosed();
  return errors::Errorf("accept tcp %v: %s", impl_->port, SysText(err));
}

void Server::Stop() {
  std::lock_guard l(impl_->mu);
  if (impl_->stopping) return;
  impl_->stopping = true;
  // Shutting the listening socket down ends the accept loop (now or as soon as it starts);
  // connections in progress are finished first.
  if (impl_->serving && impl_->wake >= 0) ::shutdown(impl_->wake, SHUT_RDWR);
}

}  // namespace quorvel::rest
