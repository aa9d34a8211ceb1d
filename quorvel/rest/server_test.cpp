// The HTTP layer: request log, CORS, basic auth, mutual TLS, a client that stops half-way,
// secrets kept out of the logs, and the API document viewer in a real browser.
#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>

#include "orvane/common/lib/netio/net.h"
#include "quorvel/docs/docs.h"
#include "quorvel/rest/fake_drive_test.h"
#include "quorvel/rest/service_test.h"
#include "quorvel/tlsmanager/testpki_test.h"
#include "orvane/common/lib/testenv/component.h"
#include "orvane/common/lib/testenv/testenv.h"

// Runs the HTTP server inside the test process and talks to it over real sockets, mostly with a
// scripted FakeDrive behind it. A typical test scripts the drive, passes its address and any
// ServerOptions to TestService, calls Start, and then sends requests through an httplib client or
// a raw socket. Where the log matters, a CaptureLog is built before the service, so it outlives
// the serving thread that writes to it. ListenFailures uses bare Server objects instead, and the
// viewer tests give an address with no drive because they fetch only the document pages. The
// environment declared here is handed to the browser process.
extern char** environ;

namespace quorvel::rest {
namespace {

using testing::Bytes;
using testing::CaptureLog;
using testing::FakeDrive;
using testing::TestService;
using Json = nlohmann::ordered_json;
namespace logger = ::orvane::common::lib::logger;

const std::string kID = testing::kFactoryID;

std::string TempDir() {
  return ::orvane::common::lib::testenv::ScratchDir("rest");
}

// Every request-log line of a capture.
std::vector<Json> RequestLines(const std::string& text) {
  std::vector<Json> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // The capture mixes ordinary logger lines with request lines, so both marks must be present
    // before parsing. A line that has them but is not valid JSON throws and fails the test.
    if (line.starts_with("{\"time\"") && line.find("\"remote_ip\"") != std::string::npos) out.push_back(Json::parse(line));
  }
  return out;
}

std::string Lower(std::string s) {
  // std::tolower is undefined for negative values, which a plain char can hold, hence the cast to
  // unsigned char first.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

TEST(RestServer, RequestLogLine) {
  FakeDrive drive;
  drive.Standard();
  CaptureLog log;
  {
    // The inner scope matters: leaving it stops the server and joins its thread, so the log is
    // read only after serving has ended.
    TestService s(drive.Address());
    s.Start();
    auto c = s.Client();
    auto ok = c.Post("/FiscalDrive/Info/" + kID, httplib::Headers{{"X-Request-Id", "req-1"}, {"User-Agent", "pos/1"}},
                     "Tags=", "application/x-www-form-urlencoded");
    ASSERT_TRUE(ok);
    // Thirty-six letters f form an id that the fake drive does not have, which produces the 404
    // line checked at the end.
    auto bad = c.Post("/FiscalDrive/Info/" + std::string(36, 'f'), "", "application/x-www-form-urlencoded");
    ASSERT_TRUE(bad);
  }
  const auto lines = RequestLines(log->Text());
  ASSERT_EQ(lines.size(), 2u) << log->Text();
  std::vector<std::string> keys;
  for (const auto& [k, _] : lines[0].items()) keys.push_back(k);
  // Json is the ordered variant, which keeps keys as they stood in the text, so this checks the
  // order of the fields as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"time", "id", "remote_ip", "host", "method", "uri", "user_agent", "status",
                                            "error", "latency", "latency_human", "bytes_in", "bytes_out"}));
  EXPECT_EQ(lines[0]["id"], "req-1");
  EXPECT_EQ(lines[0]["remote_ip"], "127.0.0.1");
  EXPECT_EQ(lines[0]["method"], "POST");
  EXPECT_EQ(lines[0]["uri"], "/FiscalDrive/Info/" + kID);
  EXPECT_EQ(lines[0]["user_agent"], "pos/1");
  EXPECT_EQ(lines[0]["status"], 200);
  EXPECT_EQ(lines[0]["error"], "");
  // The body "Tags=" is five bytes long.
  EXPECT_EQ(lines[0]["bytes_in"], 5);
  EXPECT_GT(lines[0]["bytes_out"].get<int>(), 100);
  EXPECT_GT(lines[0]["latency"].get<std::int64_t>(), 0);
  // A date such as 2000-01-31 takes ten characters, so in an ISO timestamp the T stands at index
  // 10.
  EXPECT_TRUE(lines[0]["time"].get<std::string>().find('T') == 10);
  EXPECT_EQ(lines[1]["status"], 404);
  EXPECT_EQ(lines[1]["error"], "code=404, message=no card found");
}

TEST(RestServer, BasicAuth) {
  FakeDrive drive;
  drive.Standard();
  CaptureLog log;
  ServerOptions opt;
  // In Basic credentials the name ends at the first colon, so the second entry is user bob with
  // the password pass:word.
  opt.Credentials = {"alice:s3cret", "bob:pass:word"};
  TestService s(drive.Address(), opt);
  s.Start();
  struct Case {
    std::string header;
    int status;
  };
  auto b64 = [](const std::string& text) {
    // Base64 turns every started group of 3 bytes into 4 characters, and EVP_EncodeBlock also
    // writes a terminating NUL, hence the extra byte. For "alice:s3cret", 12 bytes, the buffer is
    // 4 * 4 + 1 = 17 and n is 16, so the resize drops the NUL.
    std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
  };
  auto basic = [&](const std::string& cred) { return "Basic " + b64(cred); };
  // The scheme name is matched without regard to case. Wrong, incomplete or foreign credentials
  // give 401, while a Basic value that is not base64 at all gives 400.
  const std::vector<Case> cases = {
      {"", 401},
      {basic("alice:s3cret"), 200},
      {basic("bob:pass:word"), 200},
      {"basic " + b64("alice:s3cret"), 200},
      {basic("alice:s3cretX"), 401},
      {basic("alice:"), 401},
      {basic("alice"), 401},
      {basic("mallory:s3cret"), 401},
      {"Bearer abc", 401},
      {"Basic !!!!", 400},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.header);
    auto c = s.Client();
    httplib::Headers h;
    // An empty string stands for a request without the header, not for a header with an empty
    // value.
    if (!tc.header.empty()) h.emplace("Authorization", tc.header);
    auto r = c.Post("/POS/Challenge/" + kID, h, "", "application/x-www-form-urlencoded");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, tc.status);
    if (tc.status == 401) {
      EXPECT_EQ(r->get_header_value("WWW-Authenticate"), "basic realm=Restricted");
      EXPECT_EQ(Json::parse(r->body)["Reason"], "Unauthorized");
    }
  }
  // The document is behind the same door.
  auto c = s.Client();
  // This client has no credentials yet, so the same object shows the refusal first and the success
  // after they are set.
  EXPECT_EQ(c.Get("/swagger/doc.json")->status, 401);
  c.set_basic_auth("alice", "s3cret");
  EXPECT_EQ(c.Get("/swagger/doc.json")->status, 200);
  // The refused password s3cretX contains s3cret too, so one search covers both accepted and
  // refused attempts.
  EXPECT_FALSE(log->Contains("s3cret"));
  EXPECT_FALSE(log->Contains("pass:word"));
}

TEST(RestServer, CORSBeforeBasicAuth) {
  FakeDrive drive;
  drive.Standard();
  ServerOptions opt;
  opt.CORSOrigin = "http://pos.example";
  opt.Credentials = {"alice:s3cret"};
  TestService s(drive.Address(), opt);
  s.Start();
  auto c = s.Client();
  // A preflight is answered by CORS, before basic auth asks for credentials.
  auto pre = c.Options("/POS/Challenge/" + kID, httplib::Headers{{"Origin", "http://pos.example"},
                                                                  {"Access-Control-Request-Method", "POST"}});
  ASSERT_TRUE(pre);
  EXPECT_EQ(pre->status, 204);
  EXPECT_EQ(pre->get_header_value("Access-Control-Allow-Origin"), "http://pos.example");
  EXPECT_EQ(pre->get_header_value("Access-Control-Allow-Methods"), "GET,PUT,POST,DELETE");
  EXPECT_EQ(pre->get_header_value("Access-Control-Allow-Headers"), "Origin,Content-Type,Accept");
  // A simple request gets the origin and still needs credentials.
  c.set_basic_auth("alice", "s3cret");
  auto r = c.Post("/POS/Challenge/" + kID, httplib::Headers{{"Origin", "http://pos.example"}}, "", "text/plain");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Access-Control-Allow-Origin"), "http://pos.example");
  // The credentials set on this client are still sent, so the missing header can only come from
  // the foreign origin.
  auto other = c.Post("/POS/Challenge/" + kID, httplib::Headers{{"Origin", "http://evil.example"}}, "", "text/plain");
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->has_header("Access-Control-Allow-Origin"));
  // A new client carries no credentials, and an allowed origin does not replace them.
  auto anon = s.Client().Post("/POS/Challenge/" + kID, httplib::Headers{{"Origin", "http://pos.example"}}, "", "text/plain");
  EXPECT_EQ(anon->status, 401);
}

// A client that sends half a request holds only its own connection: other requests are served
// meanwhile, and the half request is dropped after the read timeout without reaching a handler.
TEST(RestServer, HalfRequestDoesNotStallOthers) {
  FakeDrive drive;
  drive.Standard();
  ServerOptions opt;
  // The timeout equals the limit on the full request below: a server that handled one connection
  // at a time would hold that request for these two seconds and fail the check.
  opt.ReadTimeout = std::chrono::seconds(2);
  TestService s(drive.Address(), opt);
  s.Start();

  auto dialled = ::orvane::common::lib::netio::DialTCP("127.0.0.1:" + std::to_string(s.Port()), std::chrono::seconds(5));
  ASSERT_TRUE(dialled.has_value());
  const int fd = *dialled;
  // The headers are complete but the body has 14 of the 200 promised bytes, so the server is left
  // waiting for 186 more. The path is one that would send a command to the drive if the handler
  // ran.
  const std::string half = "POST /POS/Lock/" + kID +
                           " HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                           "Content-Length: 200\r\n\r\nSecretKey=5c5c";
  ASSERT_EQ(::send(fd, half.data(), half.size(), 0), static_cast<ssize_t>(half.size()));

  // The clock starts after the half request has been sent, so the time measured is that of the
  // full request alone.
  const auto started = std::chrono::steady_clock::now();
  auto r = s.Client().Post("/FiscalDrive/Info/" + kID, "", "application/x-www-form-urlencoded");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2)) << "the full request waited";

  // The server gives up on the half request: at most a 400 answer, then the connection closes.
  std::string got;
  // The loop ends when the server closes the connection, when the read fails, or when a whole
  // error body has arrived. The 15 s limit applies to each wait for data, not to the loop as a
  // whole.
  while (true) {
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 15'000), 1) << "the half request is still held";
    char buf[512];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
    if (got.ends_with("}\n")) break;  // a whole error answer
  }
  ::close(fd);
  if (!got.empty()) {
    EXPECT_TRUE(got.starts_with("HTTP/1.1 400 ")) << got;
  }
  // The second byte of a card command is its instruction. 0x0C is the one the lock route sends, as
  // in the 000C000040 header scripted in SecretsStayOutOfTheLogs, while the full request above
  // must not produce it.
  for (const auto& cmd : drive.Received()) EXPECT_NE(cmd[1], 0x0C) << "the half request reached the drive";
}

// A POST without a body and without Content-Length ("curl -X POST") is answered at once.
TEST(RestServer, RequestWithoutLengthHasNoBody) {
  FakeDrive drive;
  drive.Standard();
  ServerOptions opt;
  // The read timeout is far above the 10 s limit checked below, so a server that waited for a body
  // could not pass by timing out early.
  opt.ReadTimeout = std::chrono::seconds(30);
  TestService s(drive.Address(), opt);
  s.Start();
  auto dialled = ::orvane::common::lib::netio::DialTCP("127.0.0.1:" + std::to_string(s.Port()), std::chrono::seconds(5));
  ASSERT_TRUE(dialled.has_value());
  const int fd = *dialled;
  // Connection: close makes the server hang up after its answer, which is what ends the read loop.
  const std::string req = "POST /POS/Challenge/" + kID + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::send(fd, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
  const auto started = std::chrono::steady_clock::now();
  std::string got;
  while (true) {
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 15'000), 1);
    char buf[512];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 ")) << got;
  // The raw bytes must end with the JSON string and its newline. A chunked answer would end with a
  // zero-length chunk instead and fail here.
  EXPECT_TRUE(got.ends_with("\"a1a2a3a4a5a6a7a8a9aaabacadaeafb0\"\n")) << got;
}

TEST(RestServer, SecretsStayOutOfTheLogs) {
  FakeDrive drive;
  drive.Standard();
  const std::string key_hex = "0123456789abcdeffedcba98765432100123456789abcdeffedcba9876543210"
                              "c0ffeec0ffeec0ffeec0ffeec0ffeec0ffeec0ffeec0ffeec0ffeec0ffeec0ff";
  const std::string digest = "d1d2d3d4d5d6d7d8d9dadbdcdddedfe0e1e2e3e4e5e6e7e8e9eaebecedeeeff0";
  // The last header byte is the length of the data: 0x40 is 64 bytes, the 128 hex digits of the
  // key, and 0x20 is 32 bytes, the 64 digits of the digest. The OK answers are scripted for the
  // header followed by the complete secret.
  drive.On(testing::Cat({testing::Hex("000C000040"), testing::Hex(key_hex)}), testing::kOK);
  drive.On(testing::Cat({testing::Hex("000C020020"), testing::Hex(digest)}), testing::kOK);
  // Trace level lets the command log into the capture; the masked line looked for below comes from
  // it.
  CaptureLog log(logger::TraceLevel);
  {
    TestService s(drive.Address());
    s.Start();
    auto c = s.Client();
    // The key travels in the query as well as in the form, so logging of the request URI is put to
    // the test too.
    auto r = c.Post("/POS/Lock/" + kID + "?SecretKey=" + key_hex, httplib::Params{{"SecretKey", key_hex}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
    r = c.Post("/POS/Auth/" + kID, httplib::Headers{{"X-POS-Auth", digest}}, "", "text/plain");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
    // A malformed secret is refused without echoing it.
    r = c.Post("/POS/Lock/" + kID, httplib::Params{{"SecretKey", key_hex.substr(0, 20) + "q"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->body.find(key_hex.substr(0, 20)), std::string::npos);
  }
  // Lower-casing lets the lower-case secrets below match hex that was logged in either case.
  const std::string text = Lower(log->Text());
  EXPECT_TRUE(log->Contains(">> 00 0C 02 00 20 ****")) << "the masked POS authentication is still in the command log";
  EXPECT_TRUE(log->Contains("SecretKey=***"));
  // The 16-digit pieces catch a secret that was logged cut short. The piece taken at 64 is the
  // start of the second half of the key, in case only that part leaked.
  for (const std::string& secret : {key_hex, key_hex.substr(0, 16), key_hex.substr(64, 16), digest, digest.substr(0, 16)}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
  // The same bytes in the spaced upper-case form of the command log.
  EXPECT_FALSE(log->Contains("01 23 45 67 89 AB")) << "no spaced form";
  EXPECT_FALSE(log->Contains("0123456789ABCDEF"));
  EXPECT_FALSE(log->Contains("D1D2D3D4"));
}

// Mutual TLS: a client certificate of the directory's authority is demanded and verified.
TEST(RestServer, MutualTLS) {
  namespace tm = ::quorvel::tlsmanager;
  const std::string dir = TempDir();
  ::quorvel::tlsmanager::testing::MakeAuthority(dir + "/tls", "Test Root");
  auto m = tm::NewTLSManager(dir + "/tls").value();
  // The root is loaded back with its key because client certificates have to be signed with it.
  auto ca = m->LoadRootCertKey().value();

  // Client certificates: one of this authority, one of another.
  auto client_files = [&](const tm::CertKey& issuer, const std::string& cn, const std::string& name) {
    // Makes a new key, has the issuer sign a certificate for it, and writes both under the given
    // name, where the client lambda below looks for them.
    auto key = tm::GenerateKey().value();
    auto t = tm::GetCertTemplate(cn, "Quorvel", 1).value();
    t.KeyUsage = tm::kKeyUsageDigitalSignature;
    // OpenSSL refuses a client certificate whose list of extended usages leaves out client
    // authentication.
    t.ExtKeyUsage = {tm::ExtKeyUsage::ClientAuth};
    auto cert = tm::CreateCert(t, issuer.Cert, key.get(), issuer.Key.get()).value();
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before a client opens it.
    std::ofstream(dir + "/" + name + ".crt") << cert.PEM;
    std::ofstream(dir + "/" + name + ".key") << tm::EncodeKeyPEM(key.get()).value();
  };
  client_files(ca, "pos-terminal-7", "good");
  // The second authority is complete and its certificate is made by the same steps, so what should
  // get it refused is its issuer. The root is saved first because LoadRootCertKey reads it back.
  auto other_m = tm::NewTLSManager(dir + "/other").value();
  auto other_root = other_m->GenerateTlsRoot("Other Root", "Else", 1).value();
  ASSERT_TRUE(other_m->SaveRootCertKey(other_root.Cert, other_root.Key).has_value());
  client_files(other_m->LoadRootCertKey().value(), "intruder", "foreign");

  FakeDrive drive;
  drive.Standard();
  CaptureLog log(logger::DebugLevel);
  TestService s(drive.Address());
  // TLS has to be set up before Start. The key pair identifies the server, and the root is what
  // client certificates are checked against.
  ASSERT_TRUE(s.server().UseTLS(m->GetServerX509KeyPair().value(), m->GetRootCertPEM().value()).has_value());
  s.Start();

  auto client = [&](const std::string& name) {
    auto c = name.empty() ? std::make_unique<httplib::SSLClient>("127.0.0.1", s.Port())
                          : std::make_unique<httplib::SSLClient>("127.0.0.1", s.Port(), dir + "/" + name + ".crt",
                                                                 dir + "/" + name + ".key");
    // Verification runs in both directions: the client accepts the server only if its certificate
    // leads to the same root.
    c->set_ca_cert_path(dir + "/tls/root.crt");
    c->enable_server_certificate_verification(true);
    c->set_connection_timeout(10);
    c->set_read_timeout(10);
    return c;
  };
  auto good = client("good");
  auto r = good->Post("/POS/Challenge/" + kID, "", "text/plain");
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(log->Contains("tls client [pos-terminal-7] auth")) << log->Text();
  EXPECT_FALSE(log->Contains("tls client [Test Root] auth")) << "the self-signed root is not named";

  // The result is false when no HTTP answer arrives at all. Under TLS 1.3 a client may finish its
  // handshake before the server rejects the certificate, so the request is checked rather than the
  // connection.
  EXPECT_FALSE(client("")->Post("/POS/Challenge/" + kID, "", "text/plain"));
  EXPECT_FALSE(client("foreign")->Post("/POS/Challenge/" + kID, "", "text/plain"));
  // Plain HTTP is not answered on the TLS port.
  auto plain = s.Client().Post("/POS/Challenge/" + kID, "", "text/plain");
  EXPECT_TRUE(!plain || plain->status != 200);
}

TEST(RestServer, ListenFailures) {
  Server first(Router{}, {});
  // Port 0 lets the system choose a free port. This server keeps it bound, so the second one is
  // certain to find it taken.
  ASSERT_TRUE(first.Listen("127.0.0.1:0").has_value());
  EXPECT_TRUE(first.IsLoopback());
  Server second(Router{}, {});
  auto busy = second.Listen("127.0.0.1:" + std::to_string(first.Port()));
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error().Text(), "listen tcp 127.0.0.1:" + std::to_string(first.Port()) + ": bind: address already in use");
  Server third(Router{}, {});
  EXPECT_EQ(third.Listen("127.0.0.1").error().Text(), "listen tcp 127.0.0.1: address 127.0.0.1: missing port in address");
  Server any(Router{}, {});
  // An empty host binds all interfaces, so the server does not count as loopback even though it
  // can be reached that way.
  ASSERT_TRUE(any.Listen(":0").has_value());
  EXPECT_FALSE(any.IsLoopback());
  // Stop before Serve: Serve returns at once.
  any.Stop();
  // Serve is called on the test's own thread, so a Stop that was forgotten before serving began
  // would hang the test here.
  auto served = any.Serve();
  ASSERT_FALSE(served.has_value());
  EXPECT_TRUE(errors::Is(served.error(), ErrServerClosed));
}

TEST(RestViewer, Routes) {
  TestService s("127.0.0.1:1");
  s.Start();
  auto c = s.Client();
  auto redirect = c.Get("/swagger/");
  ASSERT_TRUE(redirect);
  // The httplib client does not follow redirects by default, so the 301 itself is seen. The
  // relative target resolves against /swagger/ to /swagger/index.html.
  EXPECT_EQ(redirect->status, 301);
  EXPECT_EQ(redirect->get_header_value("Location"), "index.html");
  auto doc = c.Get("/swagger/doc.json");
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->status, 200);
  EXPECT_EQ(Json::parse(doc->body)["info"]["title"], "Quorvel");
  auto index = c.Get("/swagger/index.html");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->status, 200);
  EXPECT_NE(index->body.find("<html"), std::string::npos);
  EXPECT_EQ(c.Get("/swagger/nothing.js")->status, 404);
  // A known path with the wrong method gives 405, unlike the unknown file above, which gives 404.
  EXPECT_EQ(c.Post("/swagger/doc.json", "", "text/plain")->status, 405);
}

// The viewer page, loaded by a real headless browser, shows the routes of the document.
TEST(RestViewer, PageLoadsInBrowser) {
  std::string chromium;
  for (const char* p : {"/usr/bin/chromium", "/usr/bin/chromium-browser"}) {
    // There is no break, so when both paths are executable the later one is used.
    if (::access(p, X_OK) == 0) chromium = p;
  }
  if (chromium.empty()) ORV_MISSING_COMPONENT() << "chromium is not installed";
  if (!docs::HasViewer()) ORV_MISSING_COMPONENT() << "the viewer files are not embedded in this build";
  TestService s("127.0.0.1:1");
  s.Start();
  const std::string profile = TempDir();
  const std::string out = profile + "/dom.html";
  const std::string url = "http://127.0.0.1:" + std::to_string(s.Port()) + "/swagger/index.html";
  // The browser prints the finished DOM to standard output. The virtual time budget, in
  // milliseconds, gives the page's scripts time to fetch the document and draw it before the dump,
  // and the profile directory keeps the run apart from a user's own browser data.
  std::vector<std::string> args = {chromium,
                                   "--headless",
                                   "--no-sandbox",
                                   "--disable-gpu",
                                   "--disable-quic",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--disable-dev-shm-usage",
                                   "--user-data-dir=" + profile + "/profile",
                                   "--virtual-time-budget=20000",
                                   "--dump-dom",
                                   url};
  std::vector<char*> argv;
  // The pointers refer to the strings in args, so args must not change until the process is
  // spawned. The list has to end with a null pointer.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Output goes to a file rather than a pipe, so the browser cannot block on a full pipe that
  // nobody is reading.
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  // posix_spawn returns the error number itself, so 0 means that the process was started.
  ASSERT_EQ(posix_spawn(&pid, chromium.c_str(), &fa, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  // Bounded: the browser is killed if it has not finished in 90 s.
  auto waited = std::async(std::launch::async, [&] { return ::waitpid(pid, &status, 0); });
  if (waited.wait_for(std::chrono::seconds(90)) != std::future_status::ready) {
    ::kill(pid, SIGKILL);
    // The waiting thread still uses pid and status by reference, so it must finish before the test
    // returns. The kill lets its waitpid return and reap the child.
    waited.wait();
    FAIL() << "chromium did not finish";
  }
  std::ifstream in(out);
  const std::string dom((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The number shown is the raw wait status, not the plain exit code.
  ASSERT_FALSE(dom.empty()) << "chromium exit status " << status;
  for (const char* route : {"/FiscalDrive/List", "/FiscalDrive/Info/{FactoryID}", "/POS/Auth/{FactoryID}",
                            "/DataBase/Files/List/{FactoryID}/{Limit}/{Offset}"}) {
    EXPECT_NE(dom.find(route), std::string::npos) << route;
  }
  EXPECT_NE(dom.find("Quorvel"), std::string::npos);
}

}  // namespace
}  // namespace quorvel::rest
