/*
 * Builds TLS contexts from PEM texts and runs TLS streams over connected sockets. A context trusts
 * just the certificates handed to it, and a Conn made from it plugs its own stream_ into OpenSSL
 * as a custom BIO. Handshake, Read and Write call OpenSSL, which calls back into BioAccess for the
 * socket work. Since a BIO callback can only return an integer, it parks the socket's error in
 * io_err_, where Failure picks it up. The error queue belongs to the thread, so it is cleared
 * before each of these calls.
 */
#include "orvane/common/lib/tlsman/conn.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include "orvane/common/lib/netio/net.h"
#include "orvane/common/lib/tlsman/ossl.h"

namespace orvane::common::lib::tlsman {

namespace {

// The reasons waiting in OpenSSL's error queue, joined by "; " (the queue is emptied).
std::string QueueText() {
  std::string text;
  while (const unsigned long e = ERR_get_error()) {
    const char* r = ERR_reason_error_string(e);
    if (!text.empty()) text += "; ";
    text += r ? r : "error " + std::to_string(ERR_GET_REASON(e));
  }
  return text;
}

// Drains the error queue, so it must run before anything clears it. `what` shows only when the
// queue is empty, as in "tls: handshake failed".
errors::Error TLSError(std::string_view what) {
  std::string text = QueueText();
  if (text.empty()) text = std::string(what) + " failed";
  auto info = std::make_shared<errors::ErrorInfo>();
  info->Reason = std::make_shared<TLSCause>("tls: " + text);
  return errors::Error(std::move(info));
}

using ossl::BioPtr;
using ossl::X509Ptr;

// The BIO reads `data` in place without copying, so the text must outlive it.
BioPtr MemBio(std::string_view data) { return BioPtr(BIO_new_mem_buf(data.data(), static_cast<int>(data.size()))); }

// Every certificate block of a PEM text, in order.
std::vector<X509Ptr> ReadCerts(std::string_view pem) {
  std::vector<X509Ptr> out;
  BioPtr bio = MemBio(pem);
  while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) out.emplace_back(x);
  ERR_clear_error();  // the end of the text reads as "no start line"
  return out;
}

// Returns a null handle on failure and leaves the reason in the error queue for the caller's
// TLSError.
Config NewContext(const SSL_METHOD* method) {
  SSL_CTX* ctx = SSL_CTX_new(method);
  if (!ctx) return nullptr;
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // A peer that closes without a close alert then counts as a normal end of stream, not as a
  // protocol error.
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
  // A read that meets a non-application record, such as a session ticket, goes on to the next one
  // instead of returning with nothing.
  SSL_CTX_set_mode(ctx, SSL_MODE_AUTO_RETRY);
  return Config(ctx, SSL_CTX_free);
}

// Trusts exactly `certs` (no default locations).
errors::Result<> Trust(SSL_CTX* ctx, const std::vector<X509Ptr>& certs) {
  // The store belongs to the context. Adding a certificate takes a reference of its own, so the
  // caller may free `certs` afterwards.
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  for (const auto& c : certs) {
    if (X509_STORE_add_cert(store, c.get()) != 1) {
      // The same certificate twice is no failure.
      const unsigned long e = ERR_peek_last_error();
      if (ERR_GET_REASON(e) == X509_R_CERT_ALREADY_IN_HASH_TABLE) {
        ERR_clear_error();
        continue;
      }
      return TLSError("X509_STORE_add_cert");
    }
  }
  return {};
}

}  // namespace

// The socket underneath OpenSSL: reads and writes through the connection's FdStream.
struct BioAccess {
  // The method table is built once, on first use, and shared by all connections; it is never
  // freed.
  static BIO_METHOD* Method() {
    static BIO_METHOD* m = [] {
      BIO_METHOD* bm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "orvane fd stream");
      BIO_meth_set_write_ex(bm, Write);
      BIO_meth_set_read_ex(bm, Read);
      BIO_meth_set_ctrl(bm, Ctrl);
      BIO_meth_set_create(bm, [](BIO* b) {
        // OpenSSL refuses reads and writes on a BIO that is not marked as initialised.
        BIO_set_init(b, 1);
        return 1;
      });
      return bm;
    }();
    return m;
  }

  static int Write(BIO* b, const char* data, size_t n, size_t* written) {
    auto* c = static_cast<Conn*>(BIO_get_data(b));
    // With no retry flag set, OpenSSL treats a failed call as final rather than as "want write";
    // waiting is left to stream_ and its deadlines.
    BIO_clear_retry_flags(b);
    auto [count, err] = c->stream_.Write({reinterpret_cast<const std::uint8_t*>(data), n});
    *written = count;
    if (!err.IsNil()) {
      c->io_err_ = err;
      return 0;
    }
    return 1;
  }

  static int Read(BIO* b, char* data, size_t n, size_t* got) {
    auto* c = static_cast<Conn*>(BIO_get_data(b));
    BIO_clear_retry_flags(b);
    *got = 0;
    if (n == 0) return 0;
    auto [count, err] = c->stream_.Read({reinterpret_cast<std::uint8_t*>(data), n});
    if (count > 0) {
      *got = count;
      return 1;
    }
    if (errors::Is(err, codec::ErrEOF)) c->eof_ = true;
    // A read of no bytes without an error is taken as the end too, so io_err_ is always set when a
    // non-empty read fails.
    c->io_err_ = err.IsNil() ? codec::ErrEOF() : err;
    return 0;
  }

  static long Ctrl(BIO* b, int cmd, long, void*) {
    auto* c = static_cast<Conn*>(BIO_get_data(b));
    switch (cmd) {
      // OpenSSL flushes after its handshake messages and takes 0 as a failure. Nothing is buffered
      // here, so there is nothing to do but report success.
      case BIO_CTRL_FLUSH:
        return 1;
      case BIO_CTRL_EOF:
        // The data pointer is still null between BIO_new and BIO_set_data, hence the test of c.
        return c && c->eof_ ? 1 : 0;
      default:
        return 0;
    }
  }
};

errors::Result<Config> NewServerConfig(const X509KeyPair& pair, std::string_view rootPEM) {
  auto roots = ReadCerts(rootPEM);
  if (roots.empty()) return errors::Errorf("no certificate found in the root certificate file");
  Config ctx = NewContext(TLS_server_method());
  if (!ctx) return TLSError("SSL_CTX_new");
  TRY(UseKeyPair(ctx.get(), pair));
  TRY(Trust(ctx.get(), roots));
  // SSL_VERIFY_PEER alone would let a client through that sends no certificate; the second flag
  // makes that fail the handshake.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  SSL_CTX_set_num_tickets(ctx.get(), 0);  // card holders never resume
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
  return ctx;
}

errors::Result<Config> NewClientConfig(std::string_view certPEM, std::string_view keyPEM, std::string_view caPEM) {
  const X509KeyPair pair = TRY(ParseX509KeyPair(certPEM, keyPEM));
  Config ctx = NewContext(TLS_client_method());
  if (!ctx) return TLSError("SSL_CTX_new");
  TRY(UseKeyPair(ctx.get(), pair));
  // A text without certificates is not refused here, unlike on the server side. The context then
  // trusts nothing, and verification of the server fails in the handshake.
  TRY(Trust(ctx.get(), ReadCerts(caPEM)));
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  return ctx;
}

// The BIO keeps a raw pointer to this object, so a Conn must stay at one address; it is handed out
// by unique_ptr and cannot be copied. Passing the same BIO for reading and writing hands over a
// single reference, which SSL_free releases.
Conn::Conn(int fd, SSL* ssl) : fd_(fd), ssl_(ssl), stream_(fd), remote_(netio::RemoteAddr(fd)) {
  BIO* bio = BIO_new(BioAccess::Method());
  BIO_set_data(bio, this);
  SSL_set_bio(ssl_, bio, bio);
}

Conn::~Conn() {
  // The alert makes sense only after a finished handshake and with no socket failure pending.
  if (SSL_is_init_finished(ssl_) && io_err_.IsNil()) {
    // The close alert, if the socket takes it at once.
    stream_.SetWriteDeadline(Clock::now() + std::chrono::milliseconds(200));
    SSL_shutdown(ssl_);
  }
  ERR_clear_error();
  // Frees the BIO along with the SSL object. The descriptor is closed after it, because the
  // shutdown above still writes to the socket.
  SSL_free(ssl_);
  ::close(fd_);
}

// Before a Conn exists nothing owns `fd`, so the failure path closes it by hand; afterwards the
// destructor does.
errors::Result<std::unique_ptr<Conn>> Conn::Server(int fd, const Config& config) {
  SSL* ssl = SSL_new(config.get());
  if (!ssl) {
    ::close(fd);
    return TLSError("SSL_new");
  }
  SSL_set_accept_state(ssl);
  return std::unique_ptr<Conn>(new Conn(fd, ssl));
}

errors::Result<std::unique_ptr<Conn>> Conn::Client(int fd, const Config& config, std::string_view host) {
  SSL* ssl = SSL_new(config.get());
  if (!ssl) {
    ::close(fd);
    return TLSError("SSL_new");
  }
  std::unique_ptr<Conn> c(new Conn(fd, ssl));
  const std::string h(host);
  in6_addr probe{};
  // The probe only classifies the text. An in6_addr has room for either family, and the parsed
  // value is not used.
  const bool ip = ::inet_pton(AF_INET, h.c_str(), &probe) == 1 || ::inet_pton(AF_INET6, h.c_str(), &probe) == 1;
  if (ip) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), h.c_str()) != 1) return TLSError("set1_ip_asc");
  } else {
    if (SSL_set1_host(ssl, h.c_str()) != 1) return TLSError("SSL_set1_host");
    // The server name extension carries DNS names only, so the IP branch sends none.
    if (!h.empty()) SSL_set_tlsext_host_name(ssl, h.c_str());
  }
  SSL_set_connect_state(ssl);
  return c;
}

// Picks the most specific cause: the parked socket error, then a clean close by the peer, then the
// queue's reasons with the verification result added in brackets. SSL_get_error comes first
// because it inspects the error queue, which the later steps empty.
errors::Error Conn::Failure(int rc, const char* op) {
  const int e = SSL_get_error(ssl_, rc);
  if (!io_err_.IsNil()) {
    ERR_clear_error();
    // Moves the error out, so that a later failure is not reported with an old cause.
    return std::exchange(io_err_, errors::Error());
  }
  if (e == SSL_ERROR_ZERO_RETURN) {
    ERR_clear_error();
    return codec::ErrEOF();
  }
  errors::Error err = TLSError(op);
  const long v = SSL_get_verify_result(ssl_);
  if (v != X509_V_OK) {
    auto info = std::make_shared<errors::ErrorInfo>();
    info->Reason = std::make_shared<TLSCause>(err.Text() + " (" + X509_verify_cert_error_string(v) + ")");
    return errors::Error(std::move(info));
  }
  return err;
}

errors::Result<> Conn::Handshake(Clock::time_point deadline) {
  stream_.SetDeadline(deadline);
  // SSL_get_error looks at the thread's queue; an entry left by earlier work would make it
  // misjudge this call.
  ERR_clear_error();
  const int rc = SSL_do_handshake(ssl_);
  if (rc != 1) return Failure(rc, "handshake");
  return {};
}

bool Conn::HandshakeComplete() const { return SSL_is_init_finished(ssl_) == 1; }

codec::IOResult Conn::Read(std::span<std::uint8_t> buf) {
  // Zero bytes without an error means "nothing asked for" here, not the end of the stream.
  if (buf.empty()) return {0, errors::Error()};
  ERR_clear_error();
  std::size_t got = 0;
  const int rc = SSL_read_ex(ssl_, buf.data(), buf.size(), &got);
  if (rc == 1) return {got, errors::Error()};
  return {0, Failure(rc, "read")};
}

codec::IOResult Conn::Write(std::span<const std::uint8_t> b) {
  if (b.empty()) return {0, errors::Error()};
  ERR_clear_error();
  std::size_t done = 0;
  // Partial writes are not enabled, so success means that all of b was taken.
  const int rc = SSL_write_ex(ssl_, b.data(), b.size(), &done);
  if (rc == 1) return {done, errors::Error()};
  return {done, Failure(rc, "write")};
}

void Conn::Shutdown() { ::shutdown(fd_, SHUT_RDWR); }

X509* Conn::PeerCertificate() const { return SSL_get0_peer_certificate(ssl_); }

std::vector<X509*> Conn::PeerChain() const {
  std::vector<X509*> out;
  X509* leaf = PeerCertificate();
  if (!leaf) return out;
  STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl_);  // a server's list leaves the leaf out
  if (SSL_is_server(ssl_)) out.push_back(leaf);
  for (int i = 0; chain && i < sk_X509_num(chain); ++i) out.push_back(sk_X509_value(chain, i));
  return out;
}

std::vector<X509*> Conn::VerifiedChain() const {
  std::vector<X509*> out;
  STACK_OF(X509)* chain = SSL_get0_verified_chain(ssl_);
  for (int i = 0; chain && i < sk_X509_num(chain); ++i) out.push_back(sk_X509_value(chain, i));
  return out;
}

// OpenSSL also reports X509_V_OK when the peer sent no certificate, so the result alone proves
// nothing.
bool Conn::Mutual() const { return PeerCertificate() != nullptr && SSL_get_verify_result(ssl_) == X509_V_OK; }

std::string CommonName(X509* cert) {
  if (!cert) return {};
  X509_NAME* name = X509_get_subject_name(cert);
  // Searching from -1 finds the first common name; further ones are ignored.
  const int i = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (i < 0) return {};
  ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
  unsigned char* utf8 = nullptr;
  // Converts from whatever string type the certificate uses into a newly allocated buffer, freed
  // below. A negative length means that nothing was allocated.
  const int n = ASN1_STRING_to_UTF8(&utf8, s);
  if (n < 0) return {};
  std::string out(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(n));
  OPENSSL_free(utf8);
  return out;
}

namespace {
std::string NameText(X509_NAME* name) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  // The text lives in the BIO's own buffer, so it is copied before `bio` goes out of scope.
  return std::string(data, static_cast<std::size_t>(n > 0 ? n : 0));
}
}  // namespace

std::string SubjectText(X509* cert) { return cert ? NameText(X509_get_subject_name(cert)) : std::string(); }
std::string IssuerText(X509* cert) { return cert ? NameText(X509_get_issuer_name(cert)) : std::string(); }

}  // namespace orvane::common::lib::tlsman
