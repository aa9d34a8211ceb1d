// Glue to OpenSSL for the TLS directory's reader (this package) and its writer, the service's
// TLS manager: owning pointers, the OpenSSL failure reason, files, PEM and DER forms.
//
// Thread safety: pure functions, except that a failure takes the calling thread's OpenSSL
// error queue (OpenSSL keeps one per thread).
#pragma once

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvane/common/lib/errors/errors.h"

namespace orvane::common::lib::tlsman::ossl {

namespace errors = ::orvane::common::lib::errors;

template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, Deleter<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>>;

// A failure inside OpenSSL: the failing call's name and the library's error queue (drained).
class OpenSSLCause : public errors::Cause {
 public:
  explicit OpenSSLCause(std::string what);
  std::string Text() const override { return text_; }

 private:
  std::string text_;
};

// A failed system call on a file: "<op> <path>: <system text>".
class SysCause : public errors::Cause {
 public:
  SysCause(std::string_view op, std::string_view path, int err);
  std::string Text() const override { return text_; }
  int Errno() const { return errno_; }

 private:
  std::string text_;
  int errno_;
};

// Records without call-log entries whose reason is an OpenSSLCause (taking the error queue)
// or a SysCause; callers add their context.
errors::Error SSLError(std::string what);
errors::Error SysError(std::string_view op, std::string_view path, int err);

// PEM blocks (RFC 7468).
struct PEMBlock {
  std::string Type;
  std::vector<std::uint8_t> Bytes;
};
// The blocks of `data` in order; text around and between blocks is skipped.
std::vector<PEMBlock> DecodePEM(std::string_view data, bool first_only = false);
// One block with lines of 64 base64 characters.
std::string EncodePEM(std::string_view type, std::span<const std::uint8_t> der);

// DER forms.
errors::Result<std::vector<std::uint8_t>> CertDER(X509* cert);
// Parses exactly one DER certificate (no trailing bytes).
errors::Result<X509Ptr> ParseCertDER(std::span<const std::uint8_t> der);
// The PKCS#1 RSAPrivateKey form of an RSA key.
errors::Result<std::vector<std::uint8_t>> PKCS1DER(EVP_PKEY* key);
// Parses exactly one PKCS#1 RSAPrivateKey (no other structure, no trailing bytes).
errors::Result<PKeyPtr> ParsePKCS1DER(std::span<const std::uint8_t> der);
// Parses one private key in any DER structure OpenSSL knows (PKCS#1, PKCS#8, SEC1).
errors::Result<PKeyPtr> ParseAnyKeyDER(std::span<const std::uint8_t> der);

// The objects, taken over, as shared handles for the public interfaces.
std::shared_ptr<X509> ShareCert(X509Ptr cert);
std::shared_ptr<EVP_PKEY> ShareKey(PKeyPtr key);

}  // namespace orvane::common::lib::tlsman::ossl
