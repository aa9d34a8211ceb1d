// Mutual-TLS connections of the remote-terminal link: the server's configuration (its
// credential, client certificates required and verified against the authority's PEM
// certificates) and the card holder's (its client credential, exactly the authority's
// certificates trusted, the server's name checked), and `Conn`, a TLS stream over a connected
// TCP socket with read and write deadlines.
//
// `Conn` runs OpenSSL over the socket through netio `FdStream`, so every wait of
// the handshake, a read or a write ends at the deadline in force (an `IOError` whose Timeout()
// is true) and writes never raise SIGPIPE. A record handed to `Write` goes out in one TLS
// record and one send. The end of the stream, with or without a TLS close alert, is
// codec::ErrEOF.
//
// Ownership: a `Config` is a shared handle of an OpenSSL context, immutable once built and
// usable from several threads. A `Conn` owns its socket and closes it when destroyed.
//
// Thread safety: a `Conn` is used by one thread at a time, except `Shutdown`, which any thread
// may call while the connection lives: it shuts the socket down so that a blocked handshake,
// read or write fails at once.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "orvane/common/lib/codec/stream.h"
#include "orvane/common/lib/errors/errors.h"
#include "orvane/common/lib/tlsman/tlsman.h"
#include "orvane/common/lib/netio/fd_stream.h"

namespace orvane::common::lib::tlsman {

namespace codec = ::orvane::common::lib::codec;

using Config = std::shared_ptr<SSL_CTX>;

// A TLS failure: the library's reasons ("tls: certificate verify failed"), taken from its error
// queue, or the verification result of the peer's certificate.
class TLSCause : public errors::Cause {
 public:
  explicit TLSCause(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }

 private:
  std::string text_;
};

// The server side: `pair` as the only certificate, TLS 1.2 or newer, a client certificate
// required and verified against every certificate of `rootPEM` (no other trust). Failure:
// "no certificate found in the root certificate file", or the library's reason.
errors::Result<Config> NewServerConfig(const X509KeyPair& pair, std::string_view rootPEM);

// The card holder's side: the client credential from PEM texts as ParseX509KeyPair reads it
// (failure: "tls: failed to find any PEM data in certificate input", "... key input", "tls:
// private key does not match public key", or the parser's reason), TLS 1.2 or newer, the
// server's chain verified against exactly the certificates of `caPEM`.
errors::Result<Config> NewClientConfig(std::string_view certPEM, std::string_view keyPEM, std::string_view caPEM);

class Conn final : public codec::Reader, public codec::Writer {
 public:
  using Clock = ::orvane::common::lib::netio::FdStream::Clock;

  // Take ownership of the connected socket `fd` (closed also on failure). `Client` checks the
  // server's certificate against `host` (a DNS name, or an IP address text).
  static errors::Result<std::unique_ptr<Conn>> Server(int fd, const Config& config);
  static errors::Result<std::unique_ptr<Conn>> Client(int fd, const Config& config, std::string_view host);

  ~Conn() override;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Runs the handshake before `deadline`. A peer that fails verification, presents no
  // certificate to a server, or speaks no TLS fails it; so does the deadline.
  errors::Result<> Handshake(Clock::time_point deadline);
  bool HandshakeComplete() const;

  void SetDeadline(Clock::time_point t) { stream_.SetDeadline(t); }
  void SetReadDeadline(Clock::time_point t) { stream_.SetReadDeadline(t); }
  void SetWriteDeadline(Clock::time_point t) { stream_.SetWriteDeadline(t); }

  // At most buf.size() bytes of application data (at least one unless it fails).
  codec::IOResult Read(std::span<std::uint8_t> buf) override;
  // All of b, as TLS records of at most 16 KiB.
  codec::IOResult Write(std::span<const std::uint8_t> b) override;

  // Shuts the socket down (both directions); see the thread-safety note above.
  void Shutdown();

  // The certificate the peer presented (none: nullptr); owned by the connection.
  X509* PeerCertificate() const;
  // The certificates the peer presented, its own first (empty when it presented none).
  std::vector<X509*> PeerChain() const;
  // The verified chain, leaf first (empty before a successful handshake); owned by the
  // connection.
  std::vector<X509*> VerifiedChain() const;
  // The negotiated protocol's mutual flag: true when the peer presented a certificate that was
  // verified.
  bool Mutual() const;

  std::string RemoteAddr() const { return remote_; }
  int Fd() const { return fd_; }

 private:
  Conn(int fd, SSL* ssl);
  // The failure of an OpenSSL call that returned `rc`: the stream's own error when the socket
  // failed or ended, else the library's reason.
  errors::Error Failure(int rc, const char* op);

  friend struct BioAccess;
  int fd_;
  SSL* ssl_;
  ::orvane::common::lib::netio::FdStream stream_;
  errors::Error io_err_;  // the last failure of the socket underneath
  bool eof_ = false;
  std::string remote_;
};

// The subject's common name of a certificate ("" when it has none).
std::string CommonName(X509* cert);
// The subject or issuer name as one line of RFC 2253 text ("CN=a,O=b").
std::string SubjectText(X509* cert);
std::string IssuerText(X509* cert);

}  // namespace orvane::common::lib::tlsman
