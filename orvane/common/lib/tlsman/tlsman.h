// The TLS directory of an installation and its reader. The layout below is shared with the
// writer of the directory, the service's TLS manager (the `admin tls` commands), which issues
// the files and reads them back through this package (one parser for both):
//
//   root.crt    the private certificate authority's certificate; every card holder's client
//               certificate must chain to it
//   root.key    the authority's key (the writer's alone)
//   server.crt  the listener's certificate chain, leaf first
//   server.key  the listener's private key, matching the leaf
//
// Files are PEM (RFC 7468); keys as written are PKCS#1 RSA ("RSA PRIVATE KEY"), certificates
// "CERTIFICATE". The listener credential takes every "CERTIFICATE" block of server.crt and the
// first private-key block of server.key in any structure OpenSSL knows.
//
// Ownership: `Certificate` and `PrivateKey` are shared handles of OpenSSL objects, not changed
// after they are made, readable from several threads. A `TLSManager` keeps nothing but the
// directory path; every call reads the files anew. Key bytes never reach an error text or a
// log line.
//
// Thread safety: the functions and a built `TLSManager` may be used from any thread.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "orvane/common/lib/errors/errors.h"

namespace orvane::common::lib::tlsman {

namespace errors = ::orvane::common::lib::errors;

using Certificate = std::shared_ptr<X509>;
using PrivateKey = std::shared_ptr<EVP_PKEY>;

// File names inside the directory.
inline constexpr std::string_view kRootKeyFile = "root.key";
inline constexpr std::string_view kRootCertFile = "root.crt";
inline constexpr std::string_view kServerKeyFile = "server.key";
inline constexpr std::string_view kServerCertFile = "server.crt";

// PEM block types.
inline constexpr std::string_view kPEMCertificate = "CERTIFICATE";
inline constexpr std::string_view kPEMRSAPrivateKey = "RSA PRIVATE KEY";

// A TLS credential: the certificate chain (leaf first) and the leaf's private key.
struct X509KeyPair {
  std::vector<Certificate> Chain;
  PrivateKey Key;
};

// The path of the file `name` in `dir` (trailing "/" of `dir` dropped; "/" stays the root).
std::string FilePath(std::string_view dir, std::string_view name);

// Creates `dir` and its missing parents with mode 0755; an existing directory is accepted. A
// part that is no directory, or a failed mkdir, fails with the reason "mkdir <part>: <system
// text>" and the context "cannot create dir: %v" (`dir`).
errors::Result<void> MakeDir(std::string_view dir);

// The bytes of the certificate file `name` (kRootCertFile, kServerCertFile) of `dir`; failure
// "error reading cert file %v" (path).
errors::Result<std::string> ReadCertPEM(std::string_view dir, std::string_view name);

// The listener credential from server.crt and server.key of `dir`: "error reading key file %v",
// "error reading cert file %v", or "bad x509 key pair %v and %v" (key path, certificate path)
// around the reason of ParseX509KeyPair.
errors::Result<X509KeyPair> ReadServerX509KeyPair(std::string_view dir);

// A credential from PEM texts: every "CERTIFICATE" block of `certPEM` (failure "tls: failed to
// find any PEM data in certificate input", or the parser's reason), the first private-key block
// of `keyPEM` ("tls: failed to find any PEM data in key input", "tls: failed to parse private
// key"), which must match the first certificate ("tls: private key does not match public key").
errors::Result<X509KeyPair> ParseX509KeyPair(std::string_view certPEM, std::string_view keyPEM);

// Installs a credential into a TLS context (certificate, further chain certificates, key).
errors::Result<void> UseKeyPair(SSL_CTX* ctx, const X509KeyPair& pair);

// The directory as the remote-terminal server reads it.
class TLSManager {
 public:
  // The bytes of "root.crt" in the directory; failure "error reading cert file %v" (path).
  errors::Result<std::string> GetRootCertPEM() const;
  // The credential from "server.crt" and "server.key" (ReadServerX509KeyPair).
  errors::Result<X509KeyPair> GetServerX509KeyPair() const;

  const std::string& Dir() const { return tlsDir; }

 private:
  friend errors::Result<TLSManager> NewTLSManager(std::string_view dir);
  std::string tlsDir;
};

// The manager of `dir`. An empty name fails with "tls dir value is empty"; otherwise the
// directory is made as MakeDir makes it (failure wrapped with "failed to create dir: %v").
errors::Result<TLSManager> NewTLSManager(std::string_view dir);

}  // namespace orvane::common::lib::tlsman
