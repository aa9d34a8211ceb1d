#include "quorvel/tlsmanager/tlsmanager.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "orvane/common/lib/osfile/osfile.h"
#include "quorvel/tlsmanager/akey.h"
#include "quorvel/tlsmanager/ossl.h"
#include "quorvel/tlsmanager/pkcs12.h"

namespace quorvel::tlsmanager {
namespace {

namespace osfile = ::orvane::common::lib::osfile;

std::string Join(const std::string& dir, std::string_view name) {
  std::string d = dir;
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  if (d != "/") d += '/';
  return d + std::string(name);
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Creates `dir` and its missing parents with `mode`; an existing directory is accepted.
errors::Result<void> MkdirAll(const std::string& dir, mode_t mode) {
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
      if (err == EEXIST && ::stat(part.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      return ossl::SysError("mkdir", part, err);
    }
  }
  return {};
}

void PrintPEM(std::string_view pem) {
  std::fwrite(pem.data(), 1, pem.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::span<const std::uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

errors::Result<void> NeedAuthority(const Certificate& ca, const PrivateKey& ca_key) {
  if (!ca || !ca_key) return errors::Errorf("missing authority certificate or key");
  return {};
}

// Makes a client key and certificate (steps shared by the bundle and the access-key file).
struct NewClient {
  PrivateKey Key;
  CreatedCert Cert;
};

template <class MakeTemplate>
errors::Result<NewClient> MakeClient(const Certificate& ca, const PrivateKey& ca_key, MakeTemplate make) {
  TRY(NeedAuthority(ca, ca_key));
  NewClient c;
  c.Key = TRY(GenerateKey(), "failed to generate tls client key");
  CertTemplate t = TRY(make(), "failed to create cert template");
  t.KeyUsage = kKeyUsageDigitalSignature;
  t.ExtKeyUsage = {ExtKeyUsage::ClientAuth};
  c.Cert = TRY(CreateCert(t, ca, c.Key.get(), ca_key.get()), "failed to create cert");
  return c;
}

// First PEM block of a file, parsed by `parse`.
template <class T, class Parse>
errors::Result<T> ParseFirstBlock(const std::string& data, const std::string& path, std::string_view bad,
                                  Parse parse) {
  auto blocks = ossl::DecodePEM(data, true);
  if (blocks.empty()) return errors::Errorf("bad pem file %v", path);
  auto v = parse(blocks.front().Bytes);
  OPENSSL_cleanse(blocks.front().Bytes.data(), blocks.front().Bytes.size());
  if (!v) return errors::Errorsf(v.error(), "%s %v", bad, path);
  return std::move(*v);
}

class tlsManager final : public TLSManager {
 public:
  explicit tlsManager(std::string dir) : tlsDir(std::move(dir)) {}

  errors::Result<ClientBundle> GenerateTlsClient(const Certificate& ca, const PrivateKey& ca_key,
                                                 std::string_view cn, std::string_view o, int years,
                                                 std::string_view password) override {
    NewClient c = TRY(MakeClient(ca, ca_key, [&] { return GetCertTemplate(cn, o, years); }));
    ClientBundle b;
    b.PFX = TRY(EncodePKCS12(c.Key.get(), c.Cert.Cert.get(), ca.get(), password), "failed to encode pkcs12 key");
    b.CertPEM = std::move(c.Cert.PEM);
    return b;
  }

  errors::Result<std::vector<std::uint8_t>> GenerateTlsClientAKey(const Certificate& ca, const PrivateKey& ca_key,
                                                                  std::string_view cn, std::string_view o,
                                                                  int years, std::string_view password) override {
    NewClient c = TRY(MakeClient(ca, ca_key, [&] { return GetCertTemplate(cn, o, years); }));
    return SealClient(ca, c, password);
  }

  errors::Result<std::vector<std::uint8_t>> GenerateTlsClientAKeyDays(const Certificate& ca,
                                                                      const PrivateKey& ca_key,
                                                                      std::string_view cn, std::string_view o,
                                                                      int days, std::string_view password) override {
    NewClient c = TRY(MakeClient(ca, ca_key, [&] { return GetCertTemplateDays(cn, o, days); }));
    return SealClient(ca, c, password);
  }

  errors::Result<CertKeyPEM> GenerateTlsRoot(std::string_view cn, std::string_view o, int years) override {
    PrivateKey key = TRY(GenerateKey(), "failed to generate tls root key");
    CertTemplate t = TRY(GetCertTemplate(cn, o, years), "failed to create cert template");
    t.IsCA = true;
    t.KeyUsage = kKeyUsageDigitalSignature | kKeyUsageCertSign;
    t.ExtKeyUsage = {ExtKeyUsage::ServerAuth, ExtKeyUsage::ClientAuth};
    CreatedCert cert = TRY(CreateCert(t, nullptr, key.get(), key.get()), "failed to create cert");
    CertKeyPEM out;
    out.Key = TRY(EncodeKeyPEM(key.get()), "failed to encode pem key");
    out.Cert = std::move(cert.PEM);
    return out;
  }

  errors::Result<CertKeyPEM> GenerateTlsServer(const Certificate& ca, const PrivateKey& ca_key, std::string_view cn,
                                               std::string_view o, int years,
                                               const std::vector<std::string>& dns_names,
                                               const std::vector<std::string>& ip_addresses) override {
    TRY(NeedAuthority(ca, ca_key));
    PrivateKey key = TRY(GenerateKey(), "failed to generate tls server key");
    CertTemplate t = TRY(GetCertTemplate(cn, o, years), "failed to create cert template");
    t.KeyUsage = kKeyUsageDigitalSignature;
    t.ExtKeyUsage = {ExtKeyUsage::ServerAuth};
    t.DNSNames = dns_names;
    t.IPAddresses = ip_addresses;
    CreatedCert cert = TRY(CreateCert(t, ca, key.get(), ca_key.get()), "failed to create cert");
    CertKeyPEM out;
    out.Key = TRY(EncodeKeyPEM(key.get()), "failed to encode pem key");
    out.Cert = std::move(cert.PEM);
    return out;
  }

  errors::Result<std::string> GetRootCertPEM() override { return ReadCert(kRootCertFile); }
  errors::Result<std::string> GetServerCertPEM() override { return ReadCert(kServerCertFile); }

  errors::Result<X509KeyPair> GetServerX509KeyPair() override {
    const std::string key_path = Join(tlsDir, kServerKeyFile);
    const std::string cert_path = Join(tlsDir, kServerCertFile);
    std::string key_pem = TRY(osfile::ReadFile(key_path), "error reading key file %v", key_path);
    std::string cert_pem = TRY(osfile::ReadFile(cert_path), "error reading cert file %v", cert_path);
    auto pair = BuildKeyPair(cert_pem, key_pem);
    OPENSSL_cleanse(key_pem.data(), key_pem.size());
    if (!pair) return errors::Errorsf(pair.error(), "bad x509 key pair %v and %v", key_path, cert_path);
    return pair;
  }

  bool HasTlsRoot() override {
    return Exists(Join(tlsDir, kRootKeyFile)) && Exists(Join(tlsDir, kRootCertFile));
  }

  bool HasTlsServer() override {
    return HasTlsRoot() && Exists(Join(tlsDir, kServerKeyFile)) && Exists(Join(tlsDir, kServerCertFile));
  }

  errors::Result<CertKey> LoadRootCertKey() override { return LoadCertKey(kRootKeyFile, kRootCertFile); }
  errors::Result<CertKey> LoadServerCertKey() override { return LoadCertKey(kServerKeyFile, kServerCertFile); }

  errors::Result<void> SaveRootCertKey(std::string_view cert_pem, std::string_view key_pem) override {
    return SaveCertKey(kRootKeyFile, kRootCertFile, cert_pem, key_pem);
  }

  errors::Result<void> SaveServerCertKey(std::string_view cert_pem, std::string_view key_pem) override {
    TRY(SaveCertKey(kServerKeyFile, kServerCertFile, cert_pem, key_pem));
    PrintPEM(cert_pem);
    return {};
  }

 private:
  errors::Result<std::vector<std::uint8_t>> SealClient(const Certificate& ca, NewClient& c,
                                                       std::string_view password) {
    PrintPEM(c.Cert.PEM);
    std::string ca_pem = TRY(EncodeCertPEM(ca.get()), "failed to encode pem cert");
    std::string key_pem = TRY(EncodeKeyPEM(c.Key.get()), "failed to encode pem key");
    auto sealed = AKeyEncypt(password, ca_pem, c.Cert.PEM, key_pem);
    OPENSSL_cleanse(key_pem.data(), key_pem.size());
    if (!sealed) return errors::Errorsf(sealed.error(), "failed to encrypt access key");
    return sealed;
  }

  errors::Result<std::string> ReadCert(std::string_view name) {
    const std::string path = Join(tlsDir, name);
    return TRY(osfile::ReadFile(path), "error reading cert file %v", path);
  }

  errors::Result<CertKey> LoadCertKey(std::string_view key_name, std::string_view cert_name) {
    const std::string key_path = Join(tlsDir, key_name);
    const std::string cert_path = Join(tlsDir, cert_name);
    std::string key_data = TRY(osfile::ReadFile(key_path), "error reading key file %v", key_path);
    auto key = ParseFirstBlock<ossl::PKeyPtr>(key_data, key_path, "bad pkcs1 file",
                                              [](const auto& der) { return ossl::ParsePKCS1DER(der); });
    OPENSSL_cleanse(key_data.data(), key_data.size());
    if (!key) return std::unexpected(key.error());
    std::string cert_data = TRY(osfile::ReadFile(cert_path), "error reading cert file %v", cert_path);
    auto cert = TRY(ParseFirstBlock<ossl::X509Ptr>(cert_data, cert_path, "bad x509 file",
                                                   [](const auto& der) { return ossl::ParseCertDER(der); }));
    CertKey out;
    out.Cert = ossl::ShareCert(std::move(cert));
    out.Key = ossl::ShareKey(std::move(*key));
    return out;
  }

  errors::Result<void> SaveCertKey(std::string_view key_name, std::string_view cert_name, std::string_view cert_pem,
                                   std::string_view key_pem) {
    const std::string key_path = Join(tlsDir, key_name);
    const std::string cert_path = Join(tlsDir, cert_name);
    TRY(WritePrivateFile(key_path, Bytes(key_pem)), "error writing key file %v", key_path);
    TRY(WritePrivateFile(cert_path, Bytes(cert_pem)), "error writing cert file %v", cert_path);
    return {};
  }

  static errors::Result<X509KeyPair> BuildKeyPair(const std::string& cert_pem, const std::string& key_pem) {
    X509KeyPair pair;
    for (auto& b : ossl::DecodePEM(cert_pem)) {
      if (b.Type != kPEMCertificate) continue;
      pair.Chain.push_back(ossl::ShareCert(TRY(ossl::ParseCertDER(b.Bytes))));
    }
    if (pair.Chain.empty()) return errors::Errorf("tls: failed to find any PEM data in certificate input");
    auto blocks = ossl::DecodePEM(key_pem);
    for (auto& b : blocks) {
      const bool is_key = b.Type == "PRIVATE KEY" ||
                          (b.Type.size() > 12 && b.Type.ends_with(" PRIVATE KEY"));
      if (!is_key || pair.Key) continue;
      auto key = ossl::ParseAnyKeyDER(b.Bytes);
      if (!key) return errors::Errorsf(key.error(), "tls: failed to parse private key");
      pair.Key = ossl::ShareKey(std::move(*key));
    }
    for (auto& b : blocks) OPENSSL_cleanse(b.Bytes.data(), b.Bytes.size());
    if (!pair.Key) return errors::Errorf("tls: failed to find any PEM data in key input");
    if (X509_check_private_key(pair.Chain.front().get(), pair.Key.get()) != 1) {
      ERR_clear_error();
      return errors::Errorf("tls: private key does not match public key");
    }
    return pair;
  }

  std::string tlsDir;
};

}  // namespace

errors::Result<std::unique_ptr<TLSManager>> NewTLSManager(std::string_view dir) {
  std::string d = dir.empty() ? std::string("tls") : std::string(dir);
  TRY(MkdirAll(d, 0755), "cannot create dir: %v", d);
  return std::unique_ptr<TLSManager>(new tlsManager(std::move(d)));
}

errors::Result<void> UseKeyPair(SSL_CTX* ctx, const X509KeyPair& pair) {
  if (pair.Chain.empty() || !pair.Key) return errors::Errorf("tls: empty key pair");
  if (SSL_CTX_use_certificate(ctx, pair.Chain.front().get()) != 1) {
    return errors::Errorsf(ossl::SSLError("SSL_CTX_use_certificate"), "use certificate");
  }
  for (size_t i = 1; i < pair.Chain.size(); ++i) {
    if (SSL_CTX_add1_chain_cert(ctx, pair.Chain[i].get()) != 1) {
      return errors::Errorsf(ossl::SSLError("SSL_CTX_add1_chain_cert"), "use chain certificate");
    }
  }
  if (SSL_CTX_use_PrivateKey(ctx, pair.Key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    return errors::Errorsf(ossl::SSLError("SSL_CTX_use_PrivateKey"), "use private key");
  }
  return {};
}

errors::Result<void> WritePrivateFile(const std::string& path, std::span<const std::uint8_t> data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0400);
  if (fd < 0) return ossl::SysError("open", path, errno);
  int err = osfile::WriteAll(fd, data);
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    // Only the file made just now is removed: a partial key must not block the next attempt.
    ::unlink(path.c_str());
    return ossl::SysError("write", path, err);
  }
  return {};
}

}  // namespace quorvel::tlsmanager
