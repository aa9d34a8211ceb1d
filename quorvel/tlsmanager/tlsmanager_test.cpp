// The TLS directory checked with OpenSSL's own tools and a real mutual-TLS handshake.
#include "quorvel/tlsmanager/tlsmanager.h"
#include "orvane/common/lib/testenv/testenv.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

namespace quorvel::tlsmanager {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::string MakeTempDir() {
  return ::orvane::common::lib::testenv::ScratchDir("tlsmanager");
}

// Runs a shell command; returns its standard output and error together.
std::string Sh(const std::string& cmd, int* status = nullptr) {
  std::string out;
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  std::array<char, 4096> buf{};
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  const int st = pclose(p);
  if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

void WriteFile(const std::string& path, std::string_view data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
}

std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

mode_t Mode(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}


std::string X509Text(const std::string& path) { return Sh("openssl x509 -noout -text -in " + path); }

// The hex line that follows a heading in `openssl x509 -text` output.
std::string LineAfter(const std::string& text, const std::string& heading) {
  auto p = text.find(heading);
  if (p == std::string::npos) return {};
  p = text.find('\n', p) + 1;
  auto e = text.find('\n', p);
  std::string line = text.substr(p, e - p);
  line.erase(0, line.find_first_not_of(' '));
  return line;
}

// A directory with a saved authority and server.
struct Fixture {
  std::string dir;
  std::unique_ptr<TLSManager> m;
  CertKey ca;
  CertKeyPEM root;
  CertKeyPEM server;

  explicit Fixture(std::vector<std::string> dns = {"localhost", "alpha"},
                   std::vector<std::string> ips = {"127.0.0.1", "::1"}) {
    dir = MakeTempDir() + "/nested/tls";
    m = std::move(NewTLSManager(dir).value());
    root = m->GenerateTlsRoot("Test Root", "Quorvel", 10).value();
    EXPECT_TRUE(m->SaveRootCertKey(root.Cert, root.Key).has_value());
    ca = m->LoadRootCertKey().value();
    server = m->GenerateTlsServer(ca.Cert, ca.Key, "localhost", "Quorvel", 5, dns, ips).value();
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(m->SaveServerCertKey(server.Cert, server.Key).has_value());
    printed = ::testing::internal::GetCapturedStdout();
  }
  std::string path(std::string_view name) const { return dir + "/" + std::string(name); }
  std::string printed;
};

TEST(TlsManagerCerts, RootAndServerCarryTheirExtensions) {
  Fixture f;
  for (auto name : {kRootKeyFile, kRootCertFile, kServerKeyFile, kServerCertFile}) {
    EXPECT_EQ(Mode(f.path(name)), 0400u) << name;
  }
  EXPECT_EQ(Mode(f.dir) & 0777, 0755u);
  EXPECT_EQ(ReadAll(f.path(kRootCertFile)), f.root.Cert);
  EXPECT_EQ(ReadAll(f.path(kServerKeyFile)), f.server.Key);
  EXPECT_EQ(f.printed, f.server.Cert + "\n");
  EXPECT_EQ(f.root.Key.rfind("-----BEGIN RSA PRIVATE KEY-----\n", 0), 0u);
  EXPECT_EQ(f.root.Cert.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);

  const std::string root = X509Text(f.path(kRootCertFile));
  EXPECT_THAT(root, HasSubstr("Version: 3 (0x2)"));
  EXPECT_THAT(root, HasSubstr("Signature Algorithm: sha256WithRSAEncryption"));
  EXPECT_THAT(root, HasSubstr("Issuer: O = Quorvel, CN = Test Root"));
  EXPECT_THAT(root, HasSubstr("Subject: O = Quorvel, CN = Test Root"));
  EXPECT_THAT(root, HasSubstr("Public-Key: (2048 bit)"));
  EXPECT_THAT(root, HasSubstr("Exponent: 65537 (0x10001)"));
  EXPECT_EQ(LineAfter(root, "X509v3 Key Usage: critical"), "Digital Signature, Certificate Sign");
  EXPECT_EQ(LineAfter(root, "X509v3 Extended Key Usage:"),
            "TLS Web Server Authentication, TLS Web Client Authentication");
  EXPECT_EQ(LineAfter(root, "X509v3 Basic Constraints: critical"), "CA:TRUE");
  const std::string ski = LineAfter(root, "X509v3 Subject Key Identifier:");
  EXPECT_EQ(ski.size(), 59u) << ski;  // 20 bytes as XX:XX:...
  EXPECT_THAT(root, Not(HasSubstr("Authority Key Identifier")));
  EXPECT_THAT(root, Not(HasSubstr("Subject Alternative Name")));

  const std::string srv = X509Text(f.path(kServerCertFile));
  EXPECT_THAT(srv, HasSubstr("Issuer: O = Quorvel, CN = Test Root"));
  EXPECT_THAT(srv, HasSubstr("Subject: O = Quorvel, CN = localhost"));
  EXPECT_EQ(LineAfter(srv, "X509v3 Key Usage: critical"), "Digital Signature");
  EXPECT_EQ(LineAfter(srv, "X509v3 Extended Key Usage:"), "TLS Web Server Authentication");
  EXPECT_EQ(LineAfter(srv, "X509v3 Basic Constraints: critical"), "CA:FALSE");
  EXPECT_EQ(LineAfter(srv, "X509v3 Authority Key Identifier:"), ski);
  EXPECT_THAT(srv, Not(HasSubstr("Subject Key Identifier")));
  EXPECT_EQ(LineAfter(srv, "X509v3 Subject Alternative Name:"),
            "DNS:localhost, DNS:alpha, IP Address:127.0.0.1, IP Address:0:0:0:0:0:0:0:1");

  int st = -1;
  const std::string verify = Sh("openssl verify -purpose sslserver -CAfile " + f.path(kRootCertFile) + " " +
                                    f.path(kServerCertFile),
                                &st);
  EXPECT_EQ(st, 0) << verify;

  // Serial below 2^128; validity of ten calendar years.
  BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(f.ca.Cert.get()), nullptr);
  EXPECT_LE(BN_num_bytes(serial), 16);
  BN_free(serial);
  int days = 0, secs = 0;
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(f.ca.Cert.get()), X509_get0_notAfter(f.ca.Cert.get())),
            1);
  EXPECT_GE(days, 3652);
  EXPECT_LE(days, 3653);
  EXPECT_EQ(secs, 0);

  EXPECT_TRUE(f.m->HasTlsRoot());
  EXPECT_TRUE(f.m->HasTlsServer());
  EXPECT_EQ(f.m->GetRootCertPEM().value(), f.root.Cert);
  EXPECT_EQ(f.m->GetServerCertPEM().value(), f.server.Cert);
  auto srv_ck = f.m->LoadServerCertKey();
  ASSERT_TRUE(srv_ck.has_value()) << errors::Detailed(srv_ck.error());
  EXPECT_EQ(X509_check_private_key(srv_ck->Cert.get(), srv_ck->Key.get()), 1);
}

TEST(TlsManagerCerts, ServerNamesAndAddresses) {
  Fixture f({}, {});
  EXPECT_THAT(X509Text(f.path(kServerCertFile)), Not(HasSubstr("Subject Alternative Name")));

  auto bad = f.m->GenerateTlsServer(f.ca.Cert, f.ca.Key, "x", "y", 1, {"a"}, {"10.0.0.1", "abc"});
  ASSERT_FALSE(bad.has_value());
  const std::string d = errors::Detailed(bad.error());
  EXPECT_THAT(d, HasSubstr("< failed to create cert < failed to create cert")) << d;

  // A signing key that does not belong to the authority is refused.
  auto other = f.m->GenerateTlsServer(f.ca.Cert, GenerateKey().value(), "x", "y", 1, {}, {});
  ASSERT_FALSE(other.has_value());
  EXPECT_THAT(errors::Detailed(other.error()), HasSubstr("failed to create cert"));
}

TEST(TlsManagerCerts, TemplatesFollowTheCalendar) {
  std::tm leap{};
  leap.tm_year = 2024 - 1900;
  leap.tm_mon = 1;
  leap.tm_mday = 29;
  leap.tm_hour = 12;
  const std::time_t t0 = timegm(&leap);
  SetClock([t0] { return t0; });
  auto year = GetCertTemplate("cn", "o", 1).value();
  auto none = GetCertTemplate("cn", "o", 0).value();
  auto days = GetCertTemplateDays("cn", "o", 3).value();
  SetClock(nullptr);
  std::tm end{};
  gmtime_r(&year.NotAfter, &end);
  EXPECT_EQ(year.NotBefore, t0);
  EXPECT_EQ(end.tm_year, 2025 - 1900);
  EXPECT_EQ(end.tm_mon, 2);
  EXPECT_EQ(end.tm_mday, 1);
  EXPECT_EQ(end.tm_hour, 12);
  EXPECT_EQ(none.NotAfter, none.NotBefore);
  EXPECT_EQ(days.NotAfter, t0 + 3 * 86400);
  EXPECT_NE(year.SerialNumber, none.SerialNumber);
  EXPECT_EQ(year.CommonName, "cn");
  EXPECT_EQ(year.Organization, "o");

  // Zero years: the certificate ends at its moment of issue.
  auto dir = MakeTempDir();
  auto m = NewTLSManager(dir).value();
  auto root = m->GenerateTlsRoot("r", "o", 0).value();
  WriteFile(dir + "/zero.crt", root.Cert);
  const std::string dates = Sh("openssl x509 -noout -startdate -enddate -in " + dir + "/zero.crt");
  const auto nl = dates.find('\n');
  ASSERT_EQ(dates.rfind("notBefore=", 0), 0u) << dates;
  EXPECT_EQ(dates.substr(10, nl - 10), dates.substr(nl + 10 /* "\nnotAfter=" */, nl - 10)) << dates;
}

TEST(TlsManagerBundle, OpensWithOpenSSLAndHasTheLayout) {
  Fixture f;
  for (std::string password : {"s3cret pass", ""}) {
    auto b = f.m->GenerateTlsClient(f.ca.Cert, f.ca.Key, "client 1", "Quorvel", 2, password);
    ASSERT_TRUE(b.has_value()) << errors::Detailed(b.error());
    const std::string pfx = f.dir + "/../client.pfx";
    const std::string pw = f.dir + "/../pw";
    unlink(pfx.c_str());
    WriteFile(pfx, std::string(b->PFX.begin(), b->PFX.end()));
    WriteFile(pw, password + "\n");
    int st = -1;
    const std::string info = Sh("openssl pkcs12 -info -legacy -noout -in " + pfx + " -passin file:" + pw, &st);
    ASSERT_EQ(st, 0) << info;
    EXPECT_EQ(info,
              "MAC: sha1, Iteration 1\n"
              "MAC length: 20, salt length: 8\n"
              "PKCS7 Encrypted data: pbeWithSHA1And40BitRC2-CBC, Iteration 2048\n"
              "Certificate bag\n"
              "Certificate bag\n"
              "PKCS7 Data\n"
              "Shrouded Keybag: pbeWithSHA1And3-KeyTripleDES-CBC, Iteration 2048\n");
    // Bag order: client certificate (with its key id), authority certificate, the key.
    const std::string bags =
        Sh("openssl pkcs12 -legacy -nodes -in " + pfx + " -passin file:" + pw + " 2>/dev/null");
    const auto client_at = bags.find("subject=O = Quorvel, CN = client 1");
    const auto ca_at = bags.find("subject=O = Quorvel, CN = Test Root");
    const auto key_at = bags.find("-----BEGIN PRIVATE KEY-----");
    ASSERT_NE(client_at, std::string::npos) << bags;
    EXPECT_LT(client_at, ca_at);
    EXPECT_LT(ca_at, key_at);
    EXPECT_THAT(bags.substr(0, client_at), HasSubstr("localKeyID"));
    EXPECT_THAT(bags.substr(client_at, ca_at - client_at), HasSubstr("<No Attributes>"));
    // The key id is the SHA-1 of the client certificate.
    WriteFile(f.dir + "/../client.crt", b->CertPEM);
    std::string fp = Sh("openssl x509 -noout -fingerprint -sha1 -in " + f.dir + "/../client.crt");
    fp = fp.substr(fp.find('=') + 1);
    fp.erase(fp.find_last_not_of('\n') + 1);
    for (char& c : fp) c = c == ':' ? ' ' : c;
    EXPECT_THAT(bags, HasSubstr("localKeyID: " + fp)) << bags;
    // The client certificate: client authentication only.
    const std::string text = X509Text(f.dir + "/../client.crt");
    EXPECT_EQ(LineAfter(text, "X509v3 Extended Key Usage:"), "TLS Web Client Authentication");
    EXPECT_EQ(LineAfter(text, "X509v3 Key Usage: critical"), "Digital Signature");

    WriteFile(pw, "wrong\n");
    Sh("openssl pkcs12 -info -legacy -noout -in " + pfx + " -passin file:" + pw, &st);
    EXPECT_NE(st, 0);
  }
}

// --- a real handshake ---------------------------------------------------------------------

int Listen(int* port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  EXPECT_EQ(listen(fd, 1), 0);
  socklen_t len = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

void Deadlines(int fd) {
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

struct HandshakeResult {
  bool server_ok = false;
  std::string peer_cn;
  bool client_read_ok = false;
};

// Serves one connection with the directory's credential, requiring a client certificate of
// the authority; the client presents `client_cert`/`client_key` when given.
HandshakeResult Handshake(TLSManager& m, X509* client_cert, EVP_PKEY* client_key, X509* trust) {
  HandshakeResult r;
  SSL_CTX* sctx = SSL_CTX_new(TLS_server_method());
  auto pair = m.GetServerX509KeyPair();
  EXPECT_TRUE(pair.has_value());
  EXPECT_TRUE(UseKeyPair(sctx, *pair).has_value());
  const std::string root_pem = m.GetRootCertPEM().value();
  BIO* bio = BIO_new_mem_buf(root_pem.data(), static_cast<int>(root_pem.size()));
  X509* root = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  X509_STORE_add_cert(SSL_CTX_get_cert_store(sctx), root);
  X509_free(root);
  SSL_CTX_set_verify(sctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);

  SSL_CTX* cctx = SSL_CTX_new(TLS_client_method());
  X509_STORE_add_cert(SSL_CTX_get_cert_store(cctx), trust);
  SSL_CTX_set_verify(cctx, SSL_VERIFY_PEER, nullptr);
  if (client_cert) {
    EXPECT_EQ(SSL_CTX_use_certificate(cctx, client_cert), 1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey(cctx, client_key), 1);
  }

  int port = 0;
  const int lfd = Listen(&port);
  std::thread server([&] {
    const int fd = accept(lfd, nullptr, nullptr);
    Deadlines(fd);
    SSL* ssl = SSL_new(sctx);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      r.server_ok = true;
      if (X509* peer = SSL_get1_peer_certificate(ssl)) {
        char cn[256] = {};
        X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, cn, sizeof(cn));
        r.peer_cn = cn;
        X509_free(peer);
      }
      SSL_write(ssl, "k", 1);
    }
    SSL_free(ssl);
    close(fd);
  });
  const int cfd = socket(AF_INET, SOCK_STREAM, 0);
  Deadlines(cfd);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  EXPECT_EQ(connect(cfd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  SSL* ssl = SSL_new(cctx);
  SSL_set_fd(ssl, cfd);
  SSL_set1_host(ssl, "localhost");
  if (SSL_connect(ssl) == 1) {
    char c = 0;
    r.client_read_ok = SSL_read(ssl, &c, 1) == 1 && c == 'k';
  }
  SSL_free(ssl);
  close(cfd);
  server.join();
  close(lfd);
  SSL_CTX_free(sctx);
  SSL_CTX_free(cctx);
  ERR_clear_error();
  return r;
}

TEST(TlsManagerHandshake, BundleClientIsAcceptedAndNoCertificateIsRefused) {
  Fixture f;
  auto b = f.m->GenerateTlsClient(f.ca.Cert, f.ca.Key, "pos-7", "Quorvel", 2, "pw");
  ASSERT_TRUE(b.has_value());
  // Open the bundle as a client would: with the legacy provider for its RC2 content.
  OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
  OSSL_PROVIDER* deflt = OSSL_PROVIDER_load(nullptr, "default");
  const unsigned char* p = b->PFX.data();
  PKCS12* p12 = d2i_PKCS12(nullptr, &p, static_cast<long>(b->PFX.size()));
  ASSERT_NE(p12, nullptr);
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  STACK_OF(X509)* ca = nullptr;
  ASSERT_EQ(PKCS12_parse(p12, "pw", &key, &cert, &ca), 1);
  ASSERT_EQ(sk_X509_num(ca), 1);
  X509* trust = sk_X509_value(ca, 0);
  EXPECT_EQ(X509_cmp(trust, f.ca.Cert.get()), 0);

  auto ok = Handshake(*f.m, cert, key, trust);
  EXPECT_TRUE(ok.server_ok);
  EXPECT_EQ(ok.peer_cn, "pos-7");
  EXPECT_TRUE(ok.client_read_ok);

  auto none = Handshake(*f.m, nullptr, nullptr, trust);
  EXPECT_FALSE(none.server_ok);
  EXPECT_FALSE(none.client_read_ok);

  // A certificate of another authority is refused as well.
  Fixture other;
  auto foreign = other.m->GenerateTlsClient(other.ca.Cert, other.ca.Key, "x", "y", 1, "pw").value();
  p = foreign.PFX.data();
  PKCS12* p12b = d2i_PKCS12(nullptr, &p, static_cast<long>(foreign.PFX.size()));
  EVP_PKEY* key2 = nullptr;
  X509* cert2 = nullptr;
  ASSERT_EQ(PKCS12_parse(p12b, "pw", &key2, &cert2, nullptr), 1);
  EXPECT_FALSE(Handshake(*f.m, cert2, key2, trust).server_ok);

  EVP_PKEY_free(key);
  EVP_PKEY_free(key2);
  X509_free(cert);
  X509_free(cert2);
  sk_X509_pop_free(ca, X509_free);
  PKCS12_free(p12);
  PKCS12_free(p12b);
  OSSL_PROVIDER_unload(legacy);
  OSSL_PROVIDER_unload(deflt);
}

// --- files --------------------------------------------------------------------------------

TEST(TlsManagerFiles, LoadFailuresNameTheFile) {
  Fixture f;
  const std::string dir = MakeTempDir();
  auto m = NewTLSManager(dir).value();
  const std::string key = dir + "/root.key";
  const std::string crt = dir + "/root.crt";

  auto e = m->LoadRootCertKey();  // nothing there: the key file is named
  ASSERT_FALSE(e.has_value());
  EXPECT_THAT(errors::Detailed(e.error()), HasSubstr("< error reading key file " + key));
  EXPECT_FALSE(m->HasTlsRoot());

  WriteFile(key, "no pem here\n");
  e = m->LoadRootCertKey();
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().Text(), "bad pem file " + key);

  // A PKCS#8 key is not PKCS#1.
  Sh("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out " + key);
  ASSERT_THAT(ReadAll(key), HasSubstr("BEGIN PRIVATE KEY"));
  e = m->LoadRootCertKey();
  ASSERT_FALSE(e.has_value());
  EXPECT_THAT(errors::Detailed(e.error()), HasSubstr("< bad pkcs1 file " + key));

  // PKCS#1 bytes under any block type are accepted; the certificate comes next.
  std::string pkcs1 = f.root.Key;
  pkcs1.replace(pkcs1.find("RSA PRIVATE KEY"), 15, "SOMETHING ELSE!");
  pkcs1.replace(pkcs1.rfind("RSA PRIVATE KEY"), 15, "SOMETHING ELSE!");
  WriteFile(key, "leading text\n" + pkcs1);
  e = m->LoadRootCertKey();
  ASSERT_FALSE(e.has_value());
  EXPECT_THAT(errors::Detailed(e.error()), HasSubstr("< error reading cert file " + crt));

  WriteFile(crt, "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  e = m->LoadRootCertKey();
  ASSERT_FALSE(e.has_value());
  EXPECT_THAT(errors::Detailed(e.error()), HasSubstr("< bad x509 file " + crt));

  WriteFile(crt, f.root.Cert);
  auto ok = m->LoadRootCertKey();
  ASSERT_TRUE(ok.has_value()) << errors::Detailed(ok.error());
  EXPECT_EQ(X509_check_private_key(ok->Cert.get(), ok->Key.get()), 1);
  EXPECT_TRUE(m->HasTlsRoot());

  // Server files without the authority do not count; a key pair must match.
  const std::string dir2 = MakeTempDir();
  auto m2 = NewTLSManager(dir2).value();
  WriteFile(dir2 + "/server.crt", f.server.Cert);
  WriteFile(dir2 + "/server.key", f.root.Key);
  EXPECT_FALSE(m2->HasTlsServer());
  auto pair = m2->GetServerX509KeyPair();
  ASSERT_FALSE(pair.has_value());
  EXPECT_THAT(errors::Detailed(pair.error()),
              HasSubstr("< bad x509 key pair " + dir2 + "/server.key and " + dir2 + "/server.crt"));
  WriteFile(dir2 + "/server.key", f.server.Key);
  WriteFile(dir2 + "/server.crt", f.server.Cert + f.root.Cert);
  pair = m2->GetServerX509KeyPair();
  ASSERT_TRUE(pair.has_value()) << errors::Detailed(pair.error());
  EXPECT_EQ(pair->Chain.size(), 2u);
}

TEST(TlsManagerFiles, SavesNeverReplaceAFile) {
  Fixture f;
  const std::string dir = MakeTempDir();
  auto m = NewTLSManager(dir).value();
  // The certificate cannot be written: the key file just written stays, 0400.
  WriteFile(dir + "/root.crt", "old");
  auto e = m->SaveRootCertKey(f.root.Cert, f.root.Key);
  ASSERT_FALSE(e.has_value());
  EXPECT_THAT(errors::Detailed(e.error()), HasSubstr("< error writing cert file " + dir + "/root.crt"));
  EXPECT_EQ(ReadAll(dir + "/root.crt"), "old");
  EXPECT_EQ(ReadAll(dir + "/root.key"), f.root.Key);
  EXPECT_EQ(Mode(dir + "/root.key"), 0400u);
  EXPECT_TRUE(m->HasTlsRoot());

  // The key file exists: nothing is written.
  const std::string dir2 = MakeTempDir();
  auto m2 = NewTLSManager(dir2).value();
  WriteFile(dir2 + "/server.key", "old");
  ::testing::internal::CaptureStdout();
  e = m2->SaveServerCertKey(f.server.Cert, f.server.Key);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  ASSERT_FALSE(e.has_value());
  EXPECT_THAT(errors::Detailed(e.error()), HasSubstr("< error writing key file " + dir2 + "/server.key"));
  EXPECT_EQ(ReadAll(dir2 + "/server.key"), "old");
  EXPECT_EQ(access((dir2 + "/server.crt").c_str(), F_OK), -1);

  // A planted link is not followed.
  const std::string dir3 = MakeTempDir();
  auto m3 = NewTLSManager(dir3).value();
  ASSERT_EQ(symlink((dir3 + "/elsewhere").c_str(), (dir3 + "/root.key").c_str()), 0);
  EXPECT_FALSE(m3->SaveRootCertKey(f.root.Cert, f.root.Key).has_value());
  EXPECT_EQ(access((dir3 + "/elsewhere").c_str(), F_OK), -1);
}

TEST(TlsManagerFiles, DirectoryIsCreated) {
  const std::string dir = MakeTempDir();
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
  ASSERT_EQ(chdir(dir.c_str()), 0);
  auto m = NewTLSManager("");
  const mode_t mode = Mode(dir + "/tls");
  auto again = NewTLSManager("tls/");
  ASSERT_EQ(chdir(cwd), 0);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(mode & 0777, 0755u);
  EXPECT_TRUE(S_ISDIR(mode | S_IFDIR));
  ASSERT_TRUE(again.has_value());

  WriteFile(dir + "/file", "x");
  auto bad = NewTLSManager(dir + "/file/tls");
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(errors::Detailed(bad.error()), HasSubstr("< cannot create dir: " + dir + "/file/tls"));
}

}  // namespace
}  // namespace quorvel::tlsmanager
