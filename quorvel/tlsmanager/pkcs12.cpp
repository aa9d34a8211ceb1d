#include "quorvel/tlsmanager/pkcs12.h"

#include <openssl/pkcs12.h>
#include <openssl/provider.h>

#include <string>

#include "orvane/common/lib/tlsman/ossl.h"

namespace quorvel::tlsmanager {

namespace ossl = ::orvane::common::lib::tlsman::ossl;

namespace {

namespace errors = orvane::common::lib::errors;

// A library context with the default and the legacy provider: the bundle format needs RC2-40,
// which only the legacy provider offers. Made once, kept for the process.
OSSL_LIB_CTX* LegacyContext() {
  static OSSL_LIB_CTX* ctx = [] {
    OSSL_LIB_CTX* c = OSSL_LIB_CTX_new();
    if (c == nullptr) return c;
    if (OSSL_PROVIDER_load(c, "default") == nullptr || OSSL_PROVIDER_load(c, "legacy") == nullptr) {
      OSSL_LIB_CTX_free(c);
      return static_cast<OSSL_LIB_CTX*>(nullptr);
    }
    return c;
  }();
  return ctx;
}

}  // namespace

errors::Result<std::vector<std::uint8_t>> EncodePKCS12(EVP_PKEY* key, X509* cert, X509* ca,
                                                       std::string_view password) {
  if (password.find('\0') != std::string_view::npos) return errors::Errorf("pkcs12: password holds a NUL byte");
  OSSL_LIB_CTX* ctx = LegacyContext();
  if (ctx == nullptr) return errors::Errorsf(ossl::SSLError("OSSL_PROVIDER_load"), "load legacy provider");
  std::unique_ptr<STACK_OF(X509), decltype([](STACK_OF(X509)* s) { sk_X509_free(s); })> cas(sk_X509_new_null());
  if (!cas || sk_X509_push(cas.get(), ca) <= 0) return errors::Errorsf(ossl::SSLError("sk_X509_push"), "ca list");
  std::string pass(password);
  std::unique_ptr<PKCS12, decltype(&PKCS12_free)> p12(
      PKCS12_create_ex(pass.c_str(), nullptr, key, cert, cas.get(), NID_pbe_WithSHA1And3_Key_TripleDES_CBC,
                       NID_pbe_WithSHA1And40BitRC2_CBC, kPKCS12Iterations, -1, 0, ctx, nullptr),
      PKCS12_free);
  // The integrity MAC is set here: the library's default digest is no longer SHA-1.
  const bool ok = p12 && PKCS12_set_mac(p12.get(), pass.c_str(), -1, nullptr, 0, kPKCS12MacIterations,
                                        EVP_sha1()) == 1;
  OPENSSL_cleanse(pass.data(), pass.size());
  if (!ok) return errors::Errorsf(ossl::SSLError("PKCS12_create_ex"), "pkcs12");
  unsigned char* der = nullptr;
  const int n = i2d_PKCS12(p12.get(), &der);
  if (n <= 0) return errors::Errorsf(ossl::SSLError("i2d_PKCS12"), "pkcs12");
  std::vector<std::uint8_t> out(der, der + n);
  OPENSSL_free(der);
  return out;
}

}  // namespace quorvel::tlsmanager
