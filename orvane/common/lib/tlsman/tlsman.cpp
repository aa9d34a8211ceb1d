/*
 * Turns a TLS directory into a checked credential and loads it into an OpenSSL context.
 * NewTLSManager creates the directory and hands out an object holding just its path, whose getters
 * reread the files on each call. The server getter reads key and certificate text, and
 * ParseX509KeyPair decodes both and accepts them only if the key fits the first certificate.
 * UseKeyPair is a separate step that the caller runs on the parsed result. Buffers holding key
 * text or decoded key blocks are wiped on success and failure alike.
 */
#include "orvane/common/lib/tlsman/tlsman.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <sys/stat.h>

#include <cerrno>

#include "orvane/common/lib/osfile/osfile.h"
#include "orvane/common/lib/tlsman/ossl.h"

namespace orvane::common::lib::tlsman {
namespace {

namespace osfile = ::orvane::common::lib::osfile;

// Creates `dir` and its missing parents with `mode`; an existing directory is accepted.
errors::Result<void> MkdirAll(const std::string& dir, mode_t mode) {
  // Tries each prefix that ends before a slash or at the end of the string, parents first:
  // "/a//b/" gives "/a" and "/a//b". Starting at 1 steps over a leading slash, and an empty `dir`
  // succeeds without creating anything.
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    const std::string part = dir.substr(0, pos);
    if (part.empty() || part.back() == '/') continue;
    struct stat st;
    if (::stat(part.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      return ossl::SysError("mkdir", part, ENOTDIR);
    }
    if (::mkdir(part.c_str(), mode) != 0) {
      const int err = errno;
      // Another process may create the directory between the stat and the mkdir, so EEXIST counts
      // as success if a directory is there now.
      if (err == EEXIST && ::stat(part.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      return ossl::SysError("mkdir", part, err);
    }
  }
  return {};
}

}  // namespace

std::string FilePath(std::string_view dir, std::string_view name) {
  // "/x/tls//" and "server.key" give "/x/tls/server.key"; "/" gives "/server.key", without a
  // doubled slash.
  std::string d(dir);
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  if (d != "/") d += '/';
  return d + std::string(name);
}

errors::Result<void> MakeDir(std::string_view dir) {
  const std::string d(dir);
  TRY(MkdirAll(d, 0755), "cannot create dir: %v", d);
  return {};
}

errors::Result<std::string> ReadCertPEM(std::string_view dir, std::string_view name) {
  const std::string path = FilePath(dir, name);
  return TRY(osfile::ReadFile(path), "error reading cert file %v", path);
}

errors::Result<X509KeyPair> ReadServerX509KeyPair(std::string_view dir) {
  const std::string key_path = FilePath(dir, kServerKeyFile);
  const std::string cert_path = FilePath(dir, kServerCertFile);
  std::string key_pem = TRY(osfile::ReadFile(key_path), "error reading key file %v", key_path);
  auto cert_pem = osfile::ReadFile(cert_path);
  // TRY would return at once and leave the key text in memory, so this failure is handled by hand.
  if (!cert_pem) {
    OPENSSL_cleanse(key_pem.data(), key_pem.size());
    return errors::Errorsf(cert_pem.error(), "error reading cert file %v", cert_path);
  }
  auto pair = ParseX509KeyPair(*cert_pem, key_pem);
  // Wiped before the result is looked at, so both outcomes are covered.
  OPENSSL_cleanse(key_pem.data(), key_pem.size());
  if (!pair) return errors::Errorsf(pair.error(), "bad x509 key pair %v and %v", key_path, cert_path);
  return pair;
}

errors::Result<X509KeyPair> ParseX509KeyPair(std::string_view certPEM, std::string_view keyPEM) {
  X509KeyPair pair;
  for (auto& b : ossl::DecodePEM(certPEM)) {
    if (b.Type != kPEMCertificate) continue;
    pair.Chain.push_back(ossl::ShareCert(TRY(ossl::ParseCertDER(b.Bytes))));
  }
  if (pair.Chain.empty()) return errors::Errorf("tls: failed to find any PEM data in certificate input");
  auto blocks = ossl::DecodePEM(keyPEM);
  for (auto& b : blocks) {
    // The suffix with its leading space is 12 characters, so the size test demands a word before
    // it, as in "RSA PRIVATE KEY".
    const bool is_key = b.Type == "PRIVATE KEY" || (b.Type.size() > 12 && b.Type.ends_with(" PRIVATE KEY"));
    // Once a key is set, later key blocks are skipped unparsed, so a bad one there does no harm.
    if (!is_key || pair.Key) continue;
    auto key = ossl::ParseAnyKeyDER(b.Bytes);
    if (!key) {
      for (auto& k : blocks) OPENSSL_cleanse(k.Bytes.data(), k.Bytes.size());
      return errors::Errorsf(key.error(), "tls: failed to parse private key");
    }
    pair.Key = ossl::ShareKey(std::move(*key));
  }
  for (auto& b : blocks) OPENSSL_cleanse(b.Bytes.data(), b.Bytes.size());
  if (!pair.Key) return errors::Errorf("tls: failed to find any PEM data in key input");
  if (X509_check_private_key(pair.Chain.front().get(), pair.Key.get()) != 1) {
    // Drops the mismatch from the thread's OpenSSL error queue, where a later call could take it
    // for its own.
    ERR_clear_error();
    return errors::Errorf("tls: private key does not match public key");
  }
  return pair;
}

errors::Result<void> UseKeyPair(SSL_CTX* ctx, const X509KeyPair& pair) {
  if (pair.Chain.empty() || !pair.Key) return errors::Errorf("tls: empty key pair");
  // The leaf goes first because OpenSSL attaches chain certificates to the context's current
  // certificate.
  if (SSL_CTX_use_certificate(ctx, pair.Chain.front().get()) != 1) {
    return errors::Errorsf(ossl::SSLError("SSL_CTX_use_certificate"), "use certificate");
  }
  for (size_t i = 1; i < pair.Chain.size(); ++i) {
    // add1 takes its own reference, so `pair` keeps its handles.
    if (SSL_CTX_add1_chain_cert(ctx, pair.Chain[i].get()) != 1) {
      return errors::Errorsf(ossl::SSLError("SSL_CTX_add1_chain_cert"), "use chain certificate");
    }
  }
  if (SSL_CTX_use_PrivateKey(ctx, pair.Key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    return errors::Errorsf(ossl::SSLError("SSL_CTX_use_PrivateKey"), "use private key");
  }
  return {};
}

errors::Result<TLSManager> NewTLSManager(std::string_view dir) {
  // MkdirAll accepts an empty path and FilePath would turn it into "/", so the files would be
  // sought in the root directory.
  if (dir.empty()) return errors::Errorf("tls dir value is empty");
  TRY(MakeDir(dir), "failed to create dir: %v", dir);
  TLSManager m;
  m.tlsDir = std::string(dir);
  return m;
}

errors::Result<std::string> TLSManager::GetRootCertPEM() const { return ReadCertPEM(tlsDir, kRootCertFile); }

errors::Result<X509KeyPair> TLSManager::GetServerX509KeyPair() const { return ReadServerX509KeyPair(tlsDir); }

}  // namespace orvane::common::lib::tlsman
