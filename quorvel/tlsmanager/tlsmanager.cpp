#include "quorvel/tlsmanager/tlsmanager.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "orvane/common/lib/osfile/osfile.h"
#include "orvane/common/lib/tlsman/ossl.h"
#include "quorvel/tlsmanager/akey.h"
#include "quorvel/tlsmanager/pkcs12.h"

namespace quorvel::tlsmanager {
namespace {

namespace osfile = ::orvane::common::lib::osfile;
namespace ossl = ::orvane::common::lib::tlsman::ossl;

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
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

  errors::Result<std::string> GetRootCertPEM() override { return tlsman::ReadCertPEM(tlsDir, kRootCertFile); }
  errors::Result<std::string> GetServerCertPEM() override { return tlsman::ReadCertPEM(tlsDir, kServerCertFile); }

  errors::Result<X509KeyPair> GetServerX509KeyPair() override { return tlsman::ReadServerX509KeyPair(tlsDir); }

  bool HasTlsRoot() override {
    return Exists(Path(kRootKeyFile)) && Exists(Path(kRootCertFile));
  }

  bool HasTlsServer() override {
    return HasTlsRoot() && Exists(Path(kServerKeyFile)) && Exists(Path(kServerCertFile));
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

  std::string Path(std::string_view name) const { return tlsman::FilePath(tlsDir, name); }

  errors::Result<CertKey> LoadCertKey(std::string_view key_name, std::string_view cert_name) {
    const std::string key_path = Path(key_name);
    const std::string cert_path = Path(cert_name);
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
    const std::string key_path = Path(key_name);
    const std::string cert_path = Path(cert_name);
    TRY(WritePrivateFile(key_path, Bytes(key_pem)), "error writing key file %v", key_path);
    TRY(WritePrivateFile(cert_path, Bytes(cert_pem)), "error writing cert file %v", cert_path);
    return {};
  }

  std::string tlsDir;
};

}  // namespace

errors::Result<std::unique_ptr<TLSManager>> NewTLSManager(std::string_view dir) {
  std::string d = dir.empty() ? std::string("tls") : std::string(dir);
  TRY(tlsman::MakeDir(d));
  return std::unique_ptr<TLSManager>(new tlsManager(std::move(d)));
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
