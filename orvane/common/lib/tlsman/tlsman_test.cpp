#include "orvane/common/lib/tlsman/tlsman.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include "orvane/common/lib/netio/net.h"
#include "orvane/common/lib/testenv/testenv.h"
#include "orvane/common/lib/tlsman/conn.h"

namespace orvane::common::lib::tlsman {
namespace {

using Clock = Conn::Clock;
namespace netio = ::orvane::common::lib::netio;

// A card holder's identity: its PEM texts and those of the authority it trusts.
struct Identity {
  std::string CACert;
  std::string Cert;
  std::string Key;
};

struct PKI {
  std::string TLSDir;       // root.crt, root.key, server.crt (localhost, 127.0.0.1), server.key
  std::string OtherTLSDir;  // another authority with its own server
  Identity Client;          // issued by the authority of TLSDir
  Identity Foreign;         // issued by the other authority
};

// What the certificates of the test PKI are made from, for the openssl tool.
constexpr std::string_view kOpenSSLConfig = R"([req]
distinguished_name = dn
[dn]
[ca]
basicConstraints = critical,CA:true
keyUsage = critical,digitalSignature,keyCertSign
subjectKeyIdentifier = hash
[server]
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost,IP:127.0.0.1
[client]
keyUsage = critical,digitalSignature
extendedKeyUsage = clientAuth
)";

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs `command` (openssl tool lines) in `dir`.
void Shell(const std::string& dir, const std::string& command) {
  const std::string cmd = "cd '" + dir + "' && (" + command + ") >/dev/null 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << command;
}

// A certificate for `name`.key in `dir`, issued by root.crt and root.key of `dir`.
void Issue(const std::string& dir, const std::string& name, const std::string& subject, const std::string& ext,
           int serial) {
  Shell(dir, "openssl req -config pki.cnf -new -key " + name + ".key -subj '" + subject + "' -out " + name +
                 ".csr && openssl x509 -req -in " + name + ".csr -CA root.crt -CAkey root.key -set_serial " +
                 std::to_string(serial) + " -days 2 -extfile pki.cnf -extensions " + ext + " -out " + name + ".crt");
}

// An authority, its server and one card holder in `dir`. The keys are RSA in PKCS#1, as the
// service's TLS manager writes them.
Identity MakeAuthority(const std::string& dir, const std::string& cn, const std::string& holder) {
  ::mkdir(dir.c_str(), 0755);
  std::ofstream(dir + "/pki.cnf") << kOpenSSLConfig;
  Shell(dir, "for k in root server holder; do openssl genrsa -traditional -out $k.key 2048 & done; wait");
  Shell(dir, "openssl req -config pki.cnf -new -x509 -key root.key -subj '/O=Quorvel/CN=" + cn +
                 "' -days 2 -extensions ca -out root.crt");
  Issue(dir, "server", "/O=Quorvel/CN=localhost", "server", 2);
  Issue(dir, "holder", "/O=Card holders/CN=" + holder, "client", 3);
  return Identity{ReadAll(dir + "/root.crt"), ReadAll(dir + "/holder.crt"), ReadAll(dir + "/holder.key")};
}

// The test PKI, made on first use with the openssl tool (independent of the code under test);
// lives for the process.
const PKI& TestPKI() {
  static const PKI pki = [] {
    PKI p;
    const std::string t = ::orvane::common::lib::testenv::ScratchDir("tlsman_pki");
    p.TLSDir = t + "/tls";
    p.OtherTLSDir = t + "/other";
    auto other =
        std::async(std::launch::async, [&] { return MakeAuthority(p.OtherTLSDir, "Other Root", "stranger"); });
    p.Client = MakeAuthority(p.TLSDir, "Quorvel Test Root", "card holder");
    p.Foreign = other.get();
    return p;
  }();
  return pki;
}

std::vector<std::string> Contexts(const errors::Error& e) {
  std::vector<std::string> out;
  for (const auto& c : e->CallLog) out.push_back(c.Message);
  return out;
}

std::string TempDir() {
  return ::orvane::common::lib::testenv::ScratchDir("tlsman");
}

void Copy(const std::string& from, const std::string& to) {
  std::ifstream in(from, std::ios::binary);
  std::ofstream(to, std::ios::binary) << in.rdbuf();
}

TEST(TlsmanFiles, DirectoryAndFileFailures) {
  auto empty = NewTLSManager("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "tls dir value is empty");

  const std::string dir = TempDir();
  std::ofstream(dir + "/file") << "x";
  auto blocked = NewTLSManager(dir + "/file/tls");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(Contexts(blocked.error()).back(), "failed to create dir: " + dir + "/file/tls");

  auto m = NewTLSManager(dir + "/a/b");  // parents too
  ASSERT_TRUE(m) << m.error().Text();
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  auto root = m->GetRootCertPEM();
  ASSERT_FALSE(root);
  EXPECT_EQ(Contexts(root.error()).back(), "error reading cert file " + dir + "/a/b/root.crt");
  auto pair = m->GetServerX509KeyPair();
  ASSERT_FALSE(pair);
  EXPECT_EQ(Contexts(pair.error()).back(), "error reading key file " + dir + "/a/b/server.key");

  // A key of another server.
  Copy(TestPKI().TLSDir + "/server.crt", dir + "/a/b/server.crt");
  Copy(TestPKI().OtherTLSDir + "/server.key", dir + "/a/b/server.key");
  pair = m->GetServerX509KeyPair();
  ASSERT_FALSE(pair);
  EXPECT_EQ(Contexts(pair.error()).back(),
            "bad x509 key pair " + dir + "/a/b/server.key and " + dir + "/a/b/server.crt");

  auto good = NewTLSManager(TestPKI().TLSDir).value();
  EXPECT_TRUE(good.GetServerX509KeyPair());
  EXPECT_EQ(good.GetRootCertPEM().value().rfind("-----BEGIN CERTIFICATE-----", 0), 0u);
}

Config ServerConfig() {
  auto m = NewTLSManager(TestPKI().TLSDir).value();
  return NewServerConfig(m.GetServerX509KeyPair().value(), m.GetRootCertPEM().value()).value();
}

// A listener on a free loopback port and its address.
struct Listener {
  Listener() : fd(netio::ListenTCP("127.0.0.1:0").value()), addr(netio::LocalAddr(fd)) {}
  ~Listener() { ::close(fd); }
  int fd;
  std::string addr;
};

struct Pair {
  std::unique_ptr<Conn> server, client;
  errors::Error serverErr, clientErr;
};

// One handshake over loopback between the test server and a client with `config`.
Pair Handshake(const Config& client, const std::string& host = "127.0.0.1") {
  Listener l;
  Pair p;
  auto deadline = Clock::now() + std::chrono::seconds(20);
  auto srv = std::async(std::launch::async, [&] {
    auto c = Conn::Server(netio::AcceptTCP(l.fd).value(), ServerConfig()).value();
    auto r = c->Handshake(deadline);
    if (!r) p.serverErr = r.error();
    return c;
  });
  auto c = Conn::Client(netio::DialTCP(l.addr, std::chrono::seconds(5)).value(), client, host).value();
  if (auto r = c->Handshake(deadline); !r) p.clientErr = r.error();
  if (p.clientErr.IsNil()) {
    // TLS 1.3 finishes the client's side first: the server's verdict comes with the first read.
    std::uint8_t b = 0;
    c->SetDeadline(deadline);
    c->Write(std::span<const std::uint8_t>(&b, 1));
  }
  p.server = srv.get();
  p.client = std::move(c);
  return p;
}

TEST(TlsmanConn, MutualHandshakeAndData) {
  const auto& id = TestPKI().Client;
  Pair p = Handshake(NewClientConfig(id.Cert, id.Key, id.CACert).value());
  ASSERT_TRUE(p.serverErr.IsNil()) << p.serverErr.Text();
  ASSERT_TRUE(p.clientErr.IsNil()) << p.clientErr.Text();
  EXPECT_TRUE(p.server->Mutual());
  EXPECT_EQ(CommonName(p.server->PeerCertificate()), "card holder");
  auto chain = p.server->VerifiedChain();
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(CommonName(chain[1]), "Quorvel Test Root");
  EXPECT_EQ(SubjectText(chain[0]), "CN=card holder,O=Card holders");
  EXPECT_EQ(p.server->RemoteAddr(), netio::LocalAddr(p.client->Fd()));

  std::uint8_t b[8] = {};
  p.server->SetDeadline(Clock::now() + std::chrono::seconds(10));
  auto [n, err] = p.server->Read(b);  // the byte written after the handshake
  ASSERT_TRUE(err.IsNil()) << err.Text();
  EXPECT_EQ(n, 1u);
  const std::uint8_t hello[] = {'h', 'i'};
  ASSERT_TRUE(p.server->Write(hello).second.IsNil());
  p.client->SetDeadline(Clock::now() + std::chrono::seconds(10));
  auto [m, err2] = codec::ReadFull(*p.client, std::span(b, 2));
  ASSERT_TRUE(err2.IsNil()) << err2.Text();
  EXPECT_EQ(b[0], 'h');

  p.server.reset();  // closing is the end of the stream
  auto [z, eof] = p.client->Read(b);
  EXPECT_TRUE(errors::Is(eof, codec::ErrEOF)) << eof.Text();
}

TEST(TlsmanConn, PeersThatDoNotVerifyAreRefused) {
  const auto& id = TestPKI().Client;
  const auto& foreign = TestPKI().Foreign;
  Config anonymous(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);  // trusts the server, no certificate
  {
    BIO* bio = BIO_new_mem_buf(id.CACert.data(), static_cast<int>(id.CACert.size()));
    X509* ca = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    X509_STORE_add_cert(SSL_CTX_get_cert_store(anonymous.get()), ca);
    X509_free(ca);
    BIO_free(bio);
    SSL_CTX_set_verify(anonymous.get(), SSL_VERIFY_PEER, nullptr);
  }
  const struct {
    const char* name;
    Config config;
    std::string host;
    bool serverFails;
    std::string clientError;  // a part of the client's failure, when it fails
  } rows[] = {
      {"no client certificate", anonymous, "127.0.0.1", true, ""},
      {"client of another authority", NewClientConfig(foreign.Cert, foreign.Key, id.CACert).value(), "127.0.0.1", true, ""},
      {"server of another authority", NewClientConfig(id.Cert, id.Key, foreign.CACert).value(), "127.0.0.1", true,
       "certificate verify failed"},
      {"server name differs", NewClientConfig(id.Cert, id.Key, id.CACert).value(), "example.org", true, "hostname mismatch"},
      {"server address differs", NewClientConfig(id.Cert, id.Key, id.CACert).value(), "127.0.0.2", true, "IP address mismatch"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Pair p = Handshake(r.config, r.host);
    EXPECT_EQ(!p.serverErr.IsNil(), r.serverFails);
    if (!r.clientError.empty()) {
      ASSERT_FALSE(p.clientErr.IsNil());
      EXPECT_NE(p.clientErr.Text().find(r.clientError), std::string::npos) << p.clientErr.Text();
    }
  }
}

TEST(TlsmanConn, DeadlinesAndShutdown) {
  Listener l;
  const int silent = netio::DialTCP(l.addr, std::chrono::seconds(5)).value();  // never speaks
  auto srv = Conn::Server(netio::AcceptTCP(l.fd).value(), ServerConfig()).value();
  const auto start = Clock::now();
  auto r = srv->Handshake(start + std::chrono::milliseconds(200));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "read: i/o timeout");
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(200));
  ::close(silent);

  // A read blocked without a deadline ends when another thread shuts the socket down.
  const auto& id = TestPKI().Client;
  Pair p = Handshake(NewClientConfig(id.Cert, id.Key, id.CACert).value());
  ASSERT_TRUE(p.serverErr.IsNil());
  std::uint8_t b[4];
  p.server->SetDeadline(Clock::time_point::max());
  (void)p.server->Read(b);  // the byte after the handshake
  auto reading = std::async(std::launch::async, [&] { return p.server->Read(b).second; });
  EXPECT_EQ(reading.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  p.server->Shutdown();
  const errors::Error e = reading.get();
  EXPECT_FALSE(e.IsNil());
}

}  // namespace
}  // namespace orvane::common::lib::tlsman
