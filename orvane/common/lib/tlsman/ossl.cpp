/*
 * Wraps OpenSSL's C calls so that results come back as owned C++ values and failures as error
 * records. PEM text is split into typed blocks of DER bytes, which the parsers turn into
 * certificate or key objects; the encoders go the other way. Failures pass through SSLError, which
 * drains the thread's error queue, so it has to follow the failed call directly. Buffers that may
 * hold private keys are wiped before they are released.
 */
#include "orvane/common/lib/tlsman/ossl.h"

#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <cstring>

#include "orvane/common/lib/format/format.h"

namespace orvane::common::lib::tlsman::ossl {

// Two queued errors after a failed d2i_X509 give "d2i_X509: first; second", oldest first. An empty
// queue leaves just the name.
OpenSSLCause::OpenSSLCause(std::string what) : text_(std::move(what)) {
  // Only the library's reason strings: they never carry key material.
  bool first = true;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof(buf));
    text_ += first ? ": " : "; ";
    text_ += buf;
    first = false;
  }
}

// Takes the error number as an argument, because errno may change before the record is built.
SysCause::SysCause(std::string_view op, std::string_view path, int err)
    : text_(::orvane::common::lib::format::Sprintf("%s %s: %s", op, path, std::strerror(err))), errno_(err) {}

namespace {

errors::Error FromCause(errors::CausePtr cause) {
  auto info = std::make_shared<errors::ErrorInfo>();
  info->Reason = std::move(cause);
  return errors::Error(std::move(info));
}

}  // namespace

errors::Error SSLError(std::string what) { return FromCause(std::make_shared<OpenSSLCause>(std::move(what))); }

errors::Error SysError(std::string_view op, std::string_view path, int err) {
  return FromCause(std::make_shared<SysCause>(op, path, err));
}

// Stops at the first read that fails, whether at the end of the text or at a malformed block, and
// returns the blocks read up to there. Callers cannot tell the two apart, since the queue is
// cleared.
std::vector<PEMBlock> DecodePEM(std::string_view data, bool first_only) {
  std::vector<PEMBlock> blocks;
  BioPtr bio(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
  if (!bio) return blocks;
  while (true) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* bytes = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &bytes, &len) != 1) break;
    PEMBlock b;
    b.Type = name;
    b.Bytes.assign(bytes, bytes + len);
    OPENSSL_free(name);
    OPENSSL_free(header);
    // The block may be a private key, so OpenSSL's copy is wiped as it is freed; the copy in
    // b.Bytes is the caller's.
    OPENSSL_clear_free(bytes, static_cast<size_t>(len));
    blocks.push_back(std::move(b));
    if (first_only) break;
  }
  // The end of the input shows as a "no start line" error: not a failure of the caller.
  ERR_clear_error();
  return blocks;
}

// Returns an empty string on failure, with the reason discarded.
std::string EncodePEM(std::string_view type, std::span<const std::uint8_t> der) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  const std::string name(type);
  if (!bio || PEM_write_bio(bio.get(), name.c_str(), "", der.data(), static_cast<long>(der.size())) <= 0) {
    ERR_clear_error();
    return {};
  }
  char* p = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &p);
  std::string out(p, static_cast<size_t>(n));
  // The memory BIO may hold key material: wipe it before it is freed.
  OPENSSL_cleanse(p, static_cast<size_t>(n));
  return out;
}

errors::Result<std::vector<std::uint8_t>> CertDER(X509* cert) {
  unsigned char* der = nullptr;
  // A null `der` makes OpenSSL allocate the buffer, which is freed once copied.
  const int n = i2d_X509(cert, &der);
  if (n <= 0) return errors::Errorsf(SSLError("i2d_X509"), "encode certificate");
  std::vector<std::uint8_t> out(der, der + n);
  OPENSSL_free(der);
  return out;
}

errors::Result<X509Ptr> ParseCertDER(std::span<const std::uint8_t> der) {
  const unsigned char* p = der.data();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return errors::Errorsf(SSLError("d2i_X509"), "parse certificate");
  // d2i_X509 moves p past what it consumed. Given 900 bytes holding an 890-byte certificate, p
  // stops 10 short of the end and the input is refused.
  if (p != der.data() + der.size()) return errors::Errorf("x509: trailing data");
  return cert;
}

errors::Result<std::vector<std::uint8_t>> PKCS1DER(EVP_PKEY* key) {
  std::unique_ptr<OSSL_ENCODER_CTX, Deleter<OSSL_ENCODER_CTX, OSSL_ENCODER_CTX_free>> ctx(
      OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_KEYPAIR, "DER", "type-specific", nullptr));
  unsigned char* der = nullptr;
  size_t len = 0;
  // A context can be created even when no encoder fits the key, so the number of encoders is
  // checked as well.
  if (!ctx || OSSL_ENCODER_CTX_get_num_encoders(ctx.get()) == 0 ||
      OSSL_ENCODER_to_data(ctx.get(), &der, &len) != 1) {
    return errors::Errorsf(SSLError("OSSL_ENCODER_to_data"), "encode pkcs1 key");
  }
  std::vector<std::uint8_t> out(der, der + len);
  OPENSSL_clear_free(der, len);
  return out;
}

namespace {

// Shared by both key parsers. `structure` and `keytype` narrow what is accepted, and null leaves
// them open. The whole of `der` must be used up.
errors::Result<PKeyPtr> DecodeKey(std::span<const std::uint8_t> der, const char* structure,
                                  const char* keytype) {
  EVP_PKEY* key = nullptr;
  std::unique_ptr<OSSL_DECODER_CTX, Deleter<OSSL_DECODER_CTX, OSSL_DECODER_CTX_free>> ctx(
      OSSL_DECODER_CTX_new_for_pkey(&key, "DER", structure, keytype, EVP_PKEY_KEYPAIR, nullptr, nullptr));
  const unsigned char* p = der.data();
  size_t left = der.size();
  if (!ctx || der.empty() || OSSL_DECODER_from_data(ctx.get(), &p, &left) != 1 || key == nullptr) {
    // The decoder may have set `key` before failing; freeing null is harmless.
    EVP_PKEY_free(key);
    return errors::Errorsf(SSLError("OSSL_DECODER_from_data"), "decode private key");
  }
  PKeyPtr out(key);
  if (left != 0) return errors::Errorf("x509: trailing data after private key");
  return out;
}

}  // namespace

// Decodes the key, encodes it again as PKCS#1 and compares the two byte for byte. A PKCS#8 input
// may decode, but its bytes differ from the new encoding, so it is refused.
errors::Result<PKeyPtr> ParsePKCS1DER(std::span<const std::uint8_t> der) {
  PKeyPtr key = TRY(DecodeKey(der, "type-specific", "RSA"));
  // The decoder also takes other structures (PKCS#8): only bytes that are exactly the key's
  // PKCS#1 DER form count as PKCS#1.
  auto again = PKCS1DER(key.get());
  // Sizes are compared first, as CRYPTO_memcmp reads der.size() bytes from both sides. Its running
  // time does not depend on where the key bytes differ.
  const bool same = again && again->size() == der.size() && CRYPTO_memcmp(again->data(), der.data(), der.size()) == 0;
  // The second encoding is a full copy of the private key, so it is wiped on the mismatch path
  // too.
  if (again) OPENSSL_cleanse(again->data(), again->size());
  if (!same) return errors::Errorf("x509: not a pkcs1 rsa private key");
  return key;
}

errors::Result<PKeyPtr> ParseAnyKeyDER(std::span<const std::uint8_t> der) {
  return DecodeKey(der, nullptr, nullptr);
}

// release() gives up ownership first. If shared_ptr then fails to allocate its control block, it
// calls X509_free itself, so the certificate does not leak.
std::shared_ptr<X509> ShareCert(X509Ptr cert) { return std::shared_ptr<X509>(cert.release(), X509_free); }

std::shared_ptr<EVP_PKEY> ShareKey(PKeyPtr key) {
  return std::shared_ptr<EVP_PKEY>(key.release(), EVP_PKEY_free);
}

}  // namespace orvane::common::lib::tlsman::ossl
