/*
 * Builds a server-side OpenSSL context in one pass: the root PEM is parsed, then the context is
 * created, restricted, given its key pair and told whose client certificates to accept. An error
 * at a step returns at once, and the owning SSLContext frees the half-configured context. The
 * verify callback installed last runs later, during handshakes, and just logs.
 */
#include "quorvel/rest/tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "orvane/common/lib/logger/logger.h"
#include "orvane/common/lib/tlsman/conn.h"
#include "orvane/common/lib/tlsman/ossl.h"

namespace quorvel::rest {
namespace {

namespace logger = ::orvane::common::lib::logger;
namespace tlsman = ::orvane::common::lib::tlsman;
namespace ossl = ::orvane::common::lib::tlsman::ossl;

// TLS 1.2 suites: forward secrecy and AEAD only. TLS 1.3 keeps OpenSSL's own list.
constexpr const char* kTLS12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// After the standard verification: names the clients of verified chains. Never refuses.
int VerifyClient(int preverify_ok, X509_STORE_CTX* ctx) {
  // OpenSSL reports a chain from the root down to the leaf at depth 0, so waiting for depth 0 logs
  // each verified chain once. A failed check passes through unchanged and still fails.
  if (preverify_ok != 1 || X509_STORE_CTX_get_error_depth(ctx) != 0) return preverify_ok;
  STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx);
  for (int i = 0; chain != nullptr && i < sk_X509_num(chain); ++i) {
    X509* cert = sk_X509_value(chain, i);
    // Equal subject and issuer mark a self-issued certificate, normally the root. For client,
    // intermediate and root, the first two are logged.
    if (X509_NAME_cmp(X509_get_subject_name(cert), X509_get_issuer_name(cert)) != 0) {
      logger::Debugf("tls client [%v] auth", tlsman::CommonName(cert));
    }
  }
  return preverify_ok;
}

}  // namespace

void FreeSSLContext::operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }

errors::Result<SSLContext> ServerTLS(const tlsmanager::X509KeyPair& pair, std::string_view root_pem) {
  std::vector<std::shared_ptr<X509>> roots;
  BIO* bio = BIO_new_mem_buf(root_pem.data(), static_cast<int>(root_pem.size()));
  while (X509* c = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) roots.emplace_back(c, X509_free);
  BIO_free(bio);
  // The read loop ends on a failed read, which leaves an entry in the thread's OpenSSL error
  // queue. Clearing it keeps that entry from being taken for the cause of a later failure.
  ERR_clear_error();
  if (roots.empty()) return errors::Errorf("no certificate found in root certificate PEM");

  SSLContext ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return errors::Errorf("%s", ossl::OpenSSLCause("failed to make TLS context").Text());
  SSL_CTX* h = ctx.get();
  SSL_CTX_set_min_proto_version(h, TLS1_2_VERSION);
  SSL_CTX_set_options(h, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_COMPRESSION);
  if (SSL_CTX_set_cipher_list(h, kTLS12Ciphers) != 1) return errors::Errorf("%s", ossl::OpenSSLCause("failed to set TLS 1.2 ciphers").Text());
  // A server that asks for client certificates needs a session id context, or OpenSSL fails
  // attempts to resume a session. The length leaves out the terminating zero.
  static constexpr unsigned char kSessionContext[] = "quorvel-api";
  SSL_CTX_set_session_id_context(h, kSessionContext, sizeof kSessionContext - 1);
  TRY(tlsmanager::UseKeyPair(h, pair));
  X509_STORE* store = SSL_CTX_get_cert_store(h);
  for (const auto& c : roots) {
    // The store decides which issuers verify, while the client CA list is just the names sent to
    // clients as a hint. The store takes its own reference, so `roots` may let go on return.
    if (X509_STORE_add_cert(store, c.get()) != 1 || SSL_CTX_add_client_CA(h, c.get()) != 1) {
      return errors::Errorf("%s", ossl::OpenSSLCause("failed to add root certificate").Text());
    }
  }
  // Without the second flag, a client that sends no certificate would still complete the
  // handshake.
  SSL_CTX_set_verify(h, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, VerifyClient);
  return ctx;
}

}  // namespace quorvel::rest
