// The REST service's HTTPS layer: the TLS context its server serves with (core.h runs the
// handshakes).
//
// TLS 1.2 or newer; TLS 1.2 only with ECDHE key exchange and AES-GCM or ChaCha20-Poly1305
// (TLS 1.3 keeps OpenSSL's own suites); no renegotiation, no compression, the server's order
// of suites. The server presents its key pair and demands a client certificate that verifies
// against the root certificates; after the standard verification, each verified chain's
// certificates whose subject differs from the issuer are logged at debug level as
// "tls client [%v] auth" (their common name). That look never refuses a connection.
//
// Thread safety: the function may be called from any thread; a context is the caller's.
#pragma once

#include <memory>
#include <string_view>

#include "orvane/common/lib/errors/errors.h"
#include "quorvel/tlsmanager/tlsmanager.h"

namespace quorvel::rest {

namespace errors = ::orvane::common::lib::errors;

struct FreeSSLContext {
  void operator()(SSL_CTX* ctx) const;
};
using SSLContext = std::unique_ptr<SSL_CTX, FreeSSLContext>;

// The context for this key pair, with the certificates of `root_pem` (every one of the PEM
// text) as the only accepted issuers of client certificates. Failures: "no certificate found in
// root certificate PEM", "failed to make TLS context: ...", "failed to set TLS 1.2 ciphers:
// ...", "failed to add root certificate: ...", and those of tlsmanager::UseKeyPair.
errors::Result<SSLContext> ServerTLS(const tlsmanager::X509KeyPair& pair, std::string_view root_pem);

}  // namespace quorvel::rest
