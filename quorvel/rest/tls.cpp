#include "quorvel/rest/tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "orvane/common/lib/logger/logger.h"

namespace quorvel::rest {
namespace {

namespace logger = ::orvane::common::lib::logger;

// TLS 1.2 suites: forward secrecy and AEAD only. TLS 1.3 keeps OpenSSL's own list.
constexpr const char* kTLS12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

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

void FreeSSLContext::operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }

errors::Result<SSLContext> ServerTLS(const tlsmanager::X509KeyPair& pair, std::string_view root_pem) {
  std::vector<std::shared_ptr<X509>> roots;
  BIO* bio = BIO_new_mem_buf(root_pem.data(), static_cast<int>(root_pem.size()));
  while (X509* c = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) roots.emplace_back(c, X509_free);
  BIO_free(bio);
  ERR_clear_error();
  if (roots.empty()) return errors::Errorf("no certificate found in root certificate PEM");

  SSLContext ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return errors::Errorf("failed to make TLS context: %s", OpenSSLErrors());
  SSL_CTX* h = ctx.get();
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
  return ctx;
}

}  // namespace quorvel::rest
