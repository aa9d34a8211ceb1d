// The TLS directory of an installation: its private certificate authority (root.crt, root.key),
// the service's listener credential (server.crt, server.key), and the issuing of server
// certificates and of client certificates handed out as PKCS#12 bundles or access-key files
// (see akey.h). The directory's layout and its reader are orvane/common/lib/tlsman's; this
// package writes the files and reads them back through it.
//
// Files: PEM (RFC 7468); keys are PKCS#1 RSA-2048 ("RSA PRIVATE KEY"), certificates
// "CERTIFICATE". Every key and certificate file is created by this package with mode 0400 at
// open time and never replaced: a save onto an existing file fails and leaves it as it was.
// The authority's readers (LoadRootCertKey, LoadServerCertKey) take the first PEM block of a
// file and do not test its type.
//
// Secrets: private keys and passwords never enter an error text or a log line; the only thing
// written to standard output is certificate PEM (SaveServerCertKey, GenerateTlsClientAKey*).
//
// Ownership: `Certificate` and `PrivateKey` are shared handles of OpenSSL objects; they are not
// changed after they are made and may be read from several threads. A `TLSManager` keeps
// nothing but its directory path: every operation reads or writes its files anew. It has no
// lock; nothing coordinates two processes writing the same directory.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <array>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvane/common/lib/errors/errors.h"
#include "orvane/common/lib/tlsman/tlsman.h"

namespace quorvel::tlsmanager {

namespace errors = orvane::common::lib::errors;

namespace tlsman = ::orvane::common::lib::tlsman;

using Certificate = tlsman::Certificate;
using PrivateKey = tlsman::PrivateKey;

// The directory's layout (file names, PEM block types) and its reader live in tlsman.
using tlsman::kPEMCertificate;
using tlsman::kPEMRSAPrivateKey;
using tlsman::kRootCertFile;
using tlsman::kRootKeyFile;
using tlsman::kServerCertFile;
using tlsman::kServerKeyFile;

// A certificate and its private key as PEM texts.
struct CertKeyPEM {
  std::string Cert;
  std::string Key;
};

// A parsed certificate and its RSA private key.
struct CertKey {
  Certificate Cert;
  PrivateKey Key;
};

// What GenerateTlsClient hands out: the PKCS#12 bundle and the client certificate's PEM.
struct ClientBundle {
  std::vector<std::uint8_t> PFX;
  std::string CertPEM;
};

// A TLS server credential, and its installation into a TLS context.
using tlsman::UseKeyPair;
using tlsman::X509KeyPair;

class TLSManager {
 public:
  virtual ~TLSManager() = default;

  // A new client key and certificate signed by the authority, as a PKCS#12 bundle under
  // `password` (client certificate with its local key id, then the authority certificate, in
  // an RC2-40 encrypted content; the key in a 3DES shrouded bag; 2048 iterations; HMAC-SHA-1
  // with one iteration).
  virtual errors::Result<ClientBundle> GenerateTlsClient(const Certificate& ca, const PrivateKey& ca_key,
                                                         std::string_view cn, std::string_view o, int years,
                                                         std::string_view password) = 0;
  // A new client identity sealed into an access-key file (akey.h); validity in years or days.
  // Prints the client certificate PEM and a line break on standard output.
  virtual errors::Result<std::vector<std::uint8_t>> GenerateTlsClientAKey(
      const Certificate& ca, const PrivateKey& ca_key, std::string_view cn, std::string_view o, int years,
      std::string_view password) = 0;
  virtual errors::Result<std::vector<std::uint8_t>> GenerateTlsClientAKeyDays(
      const Certificate& ca, const PrivateKey& ca_key, std::string_view cn, std::string_view o, int days,
      std::string_view password) = 0;
  // A new self-signed authority: CA, key usages digital signature and certificate signing,
  // extended usages server and client authentication, a subject key identifier.
  virtual errors::Result<CertKeyPEM> GenerateTlsRoot(std::string_view cn, std::string_view o, int years) = 0;
  // A new server certificate signed by the authority with the given DNS names and IP address
  // texts (an unparsable address fails the call).
  virtual errors::Result<CertKeyPEM> GenerateTlsServer(const Certificate& ca, const PrivateKey& ca_key,
                                                       std::string_view cn, std::string_view o, int years,
                                                       const std::vector<std::string>& dns_names,
                                                       const std::vector<std::string>& ip_addresses) = 0;
  // The bytes of root.crt / server.crt.
  virtual errors::Result<std::string> GetRootCertPEM() = 0;
  virtual errors::Result<std::string> GetServerCertPEM() = 0;
  // The listener credential from server.crt (every certificate block, in order) and server.key
  // (which must match the first certificate).
  virtual errors::Result<X509KeyPair> GetServerX509KeyPair() = 0;
  // True when both files of the authority (and, for the server, also both server files) exist;
  // any failure to query a file counts as missing.
  virtual bool HasTlsRoot() = 0;
  virtual bool HasTlsServer() = 0;
  // Parses key and certificate files (the key file first).
  virtual errors::Result<CertKey> LoadRootCertKey() = 0;
  virtual errors::Result<CertKey> LoadServerCertKey() = 0;
  // Writes the key file, then the certificate file, each a new file of mode 0400.
  // SaveServerCertKey then prints the certificate PEM and a line break on standard output.
  virtual errors::Result<void> SaveRootCertKey(std::string_view cert_pem, std::string_view key_pem) = 0;
  virtual errors::Result<void> SaveServerCertKey(std::string_view cert_pem, std::string_view key_pem) = 0;
};

// The manager of `dir` ("" means "tls" in the working directory); creates the directory and
// its missing parents with mode 0755.
errors::Result<std::unique_ptr<TLSManager>> NewTLSManager(std::string_view dir);

// Key usage bits of a template.
inline constexpr int kKeyUsageDigitalSignature = 1 << 0;
inline constexpr int kKeyUsageCertSign = 1 << 1;

enum class ExtKeyUsage { ServerAuth, ClientAuth };

// What a certificate is made from (X.509 version 3, SHA-256 with RSA, basic constraints
// critical without a path length limit).
struct CertTemplate {
  std::array<std::uint8_t, 16> SerialNumber{};  // big-endian, uniform below 2^128
  std::string CommonName;
  std::string Organization;
  std::time_t NotBefore = 0;
  std::time_t NotAfter = 0;
  bool IsCA = false;
  int KeyUsage = 0;  // kKeyUsage* bits; critical when set
  std::vector<tlsmanager::ExtKeyUsage> ExtKeyUsage;
  std::vector<std::string> DNSNames;
  std::vector<std::string> IPAddresses;  // texts, parsed when the certificate is made
};

// A template valid from now for `years` calendar years (29 February + 1 year = 1 March) or
// `days` days.
errors::Result<CertTemplate> GetCertTemplate(std::string_view cn, std::string_view o, int years);
errors::Result<CertTemplate> GetCertTemplateDays(std::string_view cn, std::string_view o, int days);

// Test seam: the clock of the templates (nullptr restores the system clock). Not thread-safe;
// set it before making templates.
void SetClock(std::function<std::time_t()> now);

struct CreatedCert {
  Certificate Cert;
  std::string PEM;
};

// Signs `tmpl` with `signer` under `parent` (nullptr: self-signed, the template is its own
// issuer) for the public key of `pub`. A CA template gets a subject key identifier (SHA-1 of
// the public key bits); a certificate signed under a parent gets the parent's subject key
// identifier as its authority key identifier. The signature is checked against the parent's
// key before the certificate is returned.
errors::Result<CreatedCert> CreateCert(const CertTemplate& tmpl, const Certificate& parent, EVP_PKEY* pub,
                                       EVP_PKEY* signer);

// A new RSA-2048 key (exponent 65537) and its PKCS#1 PEM text.
errors::Result<PrivateKey> GenerateKey();
errors::Result<std::string> EncodeKeyPEM(EVP_PKEY* key);
// A certificate's DER in one "CERTIFICATE" PEM block.
errors::Result<std::string> EncodeCertPEM(X509* cert);

// Creates `path` as a new file of mode 0400 holding `data` (open with O_CREAT|O_EXCL, so an
// existing file or link is refused and left alone). A failed write removes the new file.
errors::Result<void> WritePrivateFile(const std::string& path, std::span<const std::uint8_t> data);

}  // namespace quorvel::tlsmanager
