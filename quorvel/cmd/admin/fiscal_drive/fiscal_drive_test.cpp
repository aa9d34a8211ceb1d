/*
 * Exercises both commands in three ways: in process against a fake card daemon, over a mutual-TLS
 * link to a remote-terminal server, and by starting the real executable and reading what it
 * prints. In the link tests a std::async thread plays the card holder while the test body plays
 * the server's side, so the server has to go before the holder's future is waited for. The daemon
 * path, the server and the terminal settings are process-wide, so tests that touch them must not
 * run side by side in one process.
 */
#include "quorvel/cmd/admin/fiscal_drive/fiscal_drive.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <optional>
#include <regex>
#include <sstream>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "orvane/common/lib/applet/applet0400/applet0400.h"
#include "orvane/common/lib/netio/net.h"
#include "quorvel/remote_terminal/holder_test.h"
#include "quorvel/remote_terminal/remote_terminal.h"
#include "quorvel/smartcard/fakepcscd/fakepcscd.h"
#include "quorvel/smartcard/pcsc/pcsc.h"
#include "quorvel/terminal/relay_client.h"
#include "quorvel/terminal/terminal.h"
#include "quorvel/tlsmanager/akey.h"
#include "orvane/common/lib/testenv/testenv.h"

namespace quorvel::cmd::admin::fiscal_drive {
namespace {

namespace sc = ::orvane::common::lib::smartcard;
namespace codec = ::orvane::common::lib::codec;
namespace tlsman = ::orvane::common::lib::tlsman;
namespace netio = ::orvane::common::lib::netio;
namespace cardtest = ::orvane::common::lib::smartcard::cardtest;
namespace cardclient = ::orvane::registrator::cardclient;
namespace applet0400 = ::orvane::common::lib::applet::applet0400;
namespace fake = ::quorvel::smartcard::fakepcscd;
namespace rt = ::quorvel::remote_terminal;
using rt::testing::Bytes;
using rt::testing::Cat;
using rt::testing::Hex;
using rt::testing::Lines;
using ::quorvel::tlsmanager::testing::TestPKI;
using ::testing::HasSubstr;
using ::testing::Not;

const Bytes kNXP = Hex("3B 80 80 01 01");
// The fifth byte is Le, so this is not the four-byte form that Client answers by itself: it
// reaches the card.
const Bytes kGetCPLC = Hex("80 CA 9F 7F 00");
const Bytes kSelect = Hex("00 A4 04 00 0E 66697363616C6472697665533031");
const Bytes kProbe = Hex("00 00 00 00");
const Bytes kGetInfo = Hex("00 00 01 00 00");

Bytes CPLC(std::uint8_t first) {
  Bytes c = Hex("4790 5167 1234 5678 9ABC DEF0 0102 0304 0506 0708 090A 0B0C 0D0E 0F10 1112 1314 1516 1718 1920 2122");
  c[0] = first;
  return c;
}
// Goes through the same codec as the commands, so expected texts need only the drive's first CPLC
// byte and never spell out the id.
std::string ID(std::uint8_t first) { return codec::NewFactoryID(CPLC(first)).value().String(); }

// A drive of the fake daemon: CPLC (first byte `first`), applet 0401, an info record.
std::function<Bytes(std::span<const std::uint8_t>)> Drive(std::uint8_t first, Bytes select = Hex("9000")) {
  // Both values are captured by copy because the function outlives this call. Commands are
  // compared whole, so one that differs only in its Le byte falls through to 6D00.
  return [first, select](std::span<const std::uint8_t> c) {
    const Bytes cmd(c.begin(), c.end());
    if (cmd == kGetCPLC) return Cat(Cat(Hex("9F7F2A"), CPLC(first)), Hex("9000"));
    if (cmd == kSelect) return select;
    if (cmd == kProbe) return Hex("0401 9000");
    // The outer A0 holds 0A, that is ten, bytes: tag 03, length 08 and eight bytes of value. 41 42
    // reads as the letters AB and the other six bytes as digits, which gives the AB123456789012
    // expected of the lent drive further down.
    if (cmd == kGetInfo) return Hex("A0 0A 03 08 41 42 12 34 56 78 90 12 90 00");
    return Hex("6D00");
  };
}

// Points the daemon flavour at a fake daemon while in scope.
struct Daemon : fake::FakeDaemon {
  // The base is built first, so Path() is ready in the body, and the old socket path is saved
  // before it is overwritten.
  Daemon() : saved(::quorvel::smartcard::pcsc::SocketPath) { ::quorvel::smartcard::pcsc::SocketPath = Path(); }
  ~Daemon() {
    ::quorvel::smartcard::pcsc::SocketPath = saved;
    // RunList changes both settings for the whole process, so they are put back here for the tests
    // that follow.
    terminal::SmartCardAPI = terminal::WREN;
    terminal::AcceptUnknownJavacard = false;
  }
  std::string saved;
};

// Catches what RunList writes in a temporary file. The rewind both flushes the written text and
// moves to its start, which the stream needs between writing and reading.
std::string ListOutput(const ListOptions& o) {
  std::FILE* f = std::tmpfile();
  RunList(o, f);
  std::rewind(f);
  std::string out;
  char buf[512];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  std::fclose(f);
  return out;
}

TEST(AdminFiscalDriveList, LayoutAndShortOutput) {
  Daemon daemon;
  daemon.AddSlot({.name = "Reader A", .atr = kNXP, .answer = Drive(0x47)});
  // This drive refuses the SELECT with 6A82 and has an ATR outside the known table, so it covers
  // both fallbacks: an empty version and the name UNKNOWN, with the row still printed.
  daemon.AddSlot({.name = "Reader B", .atr = Hex("3B 01 02"), .answer = Drive(0x48, Hex("6A82"))});
  Lines lines(orvane::common::lib::logger::InfoLevel);
  EXPECT_EQ(ListOutput({}),
            "  1. FactoryID     : " + ID(0x47) + "\n"
            "     ReaderName    : Reader A\n"
            "     ATR           : 3b80800101 - NXP_JAVACARD_1\n"
            "     AppletVersion : 0401\n"
            "\n"
            "  2. FactoryID     : " + ID(0x48) + "\n"
            "     ReaderName    : Reader B\n"
            "     ATR           : 3b0102 - UNKNOWN\n"
            "     AppletVersion : \n"
            "\n");
  // Short output has one bare id per drive, without numbers or blank lines.
  EXPECT_EQ(ListOutput({.FirstShortOutput = true}), ID(0x47) + "\n" + ID(0x48) + "\n");
  // The refused SELECT must leave no line at info level, since a version that cannot be read is
  // not a warning.
  EXPECT_TRUE(lines.Get().empty());
}

TEST(AdminFiscalDriveList, AFailedListingIsOnlyAWarning) {
  Daemon daemon;  // no reader at all
  Lines lines(orvane::common::lib::logger::InfoLevel);
  EXPECT_EQ(ListOutput({}), "");
  const auto got = lines.Get();
  ASSERT_EQ(got.size(), 1u);
  // rfind from position 0 is a prefix test; the error's text may go on after it.
  EXPECT_EQ(got[0].rfind("warning: failed to list smartcards: no card found", 0), 0u) << got[0];
}

TEST(AdminFiscalDriveConnect, BaseName) {
  // Trailing slashes go first, so /a/b/ gives b. A path of slashes alone gives / and an empty path
  // gives a dot, so none of these rows yields an empty name as the default password.
  const std::pair<std::string, std::string> rows[] = {
      {"keys/holder.akey", "holder.akey"}, {"holder.akey", "holder.akey"}, {"/a/b/", "b"},
      {"///", "/"}, {"", "."}, {"/", "/"}, {"a//", "a"},
  };
  for (const auto& [in, want] : rows) EXPECT_EQ(BaseName(in), want) << in;
}

// The remote-terminal server of this process on a free port.
struct Server {
  // Port 0 lets the system pick a free port; Port() reads the chosen one back from the running
  // context.
  Server() { EXPECT_TRUE(rt::Start(TestPKI().TLSDir, 0, std::chrono::seconds(5), 1024).has_value()); }
  // A test may already have stopped the server itself or through StopFirst, so this can be a
  // repeated call.
  ~Server() { rt::Stop(); }
  int Port() const { return rt::CurrentContext()->Port(); }
};

// Declared after a card holder's future: the server stops (closing the link) before the
// future waits for the holder, also when an assertion ends the test early.
struct StopFirst {
  // A future from std::async blocks in its destructor, and Serve awaits requests without a
  // deadline. Locals die in reverse order, so this object has to stand below the future; above it,
  // a failed assertion would hang the test.
  ~StopFirst() { rt::Stop(); }
};

// The first (only) reader the server lists.
std::shared_ptr<rt::RemoteReader> Listed() {
  // The server registers a holder on its own time, hence the wait before listing. An empty list or
  // a reader of another type gives null, so callers assert the result before using it.
  auto ctx = rt::CurrentContext();
  EXPECT_TRUE(ctx->WaitConnections(1, std::chrono::seconds(20)));
  auto readers = ctx->ListReadersWithCard().value();
  EXPECT_EQ(readers.size(), 1u);
  return readers.empty() ? nullptr : std::dynamic_pointer_cast<rt::RemoteReader>(readers.front());
}

// A card on the holder's side that answers from a table and records what reached it; an
// unlisted command fails as the PC/SC layer would.
struct TableCard : cardtest::TableCard {
  explicit TableCard(std::map<Bytes, Bytes> t) : cardtest::TableCard(kNXP, std::move(t)) {
    SetMissingFailure("SCARD_E_NOT_TRANSACTED");
  }
};

TEST(AdminFiscalDriveConnect, ServeAnswersTheServer) {
  Server server;
  const auto& id = TestPKI().Client;
  auto config = tlsman::NewClientConfig(id.Cert, id.Key, id.CACert).value();
  auto conn = tlsman::Conn::Client(
                  netio::DialTCP("127.0.0.1:" + std::to_string(server.Port()), std::chrono::seconds(5)).value(), config,
                  "127.0.0.1")
                  .value();
  // The handshake is finished here, so a TLS failure shows up under its own line and Serve starts
  // on a ready link.
  ASSERT_TRUE(conn->Handshake(tlsman::Conn::Clock::now() + std::chrono::seconds(20)));
  const auto factory = codec::NewFactoryID(CPLC(0x47)).value();
  // The table lacks the four-byte CPLC commands on purpose: if the holder passed them on, they
  // would fail instead of returning the id.
  TableCard card({{kGetCPLC, Cat(Cat(Hex("9F7F2A"), CPLC(0x47)), Hex("9000"))}, {kProbe, Hex("0401 9000")}});
  // The explicit launch policy matters: a deferred task would start only at get(), and the server
  // would wait for a holder that never speaks.
  auto served = std::async(std::launch::async, [&] { return Client(card, *conn, factory).Serve(); });
  StopFirst stopFirst;

  auto reader = Listed();
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->GetFactoryID()->String(), ID(0x47));
  EXPECT_EQ(reader->ATR(), sc::ATR(kNXP));
  // The answer expected from the holder itself: the factory id's bytes and 90 00, with nothing in
  // front, unlike the card's own answer, which starts with 9F 7F 2A.
  const Bytes local = Cat(Bytes(factory.Bytes().begin(), factory.Bytes().end()), Hex("9000"));
  EXPECT_EQ(reader->Transmit(Hex("80 CA 9F 7F")).value(), local);  // answered by the holder itself
  EXPECT_EQ(reader->Transmit(Hex("00 CA 9F 7F")).value(), local);
  EXPECT_EQ(reader->Transmit(kProbe).value(), Hex("0401 9000"));
  auto failed = reader->Transmit(Hex("00 01 02 03"));  // the card's failure travels as text
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "SCARD_E_NOT_TRANSACTED");
  // A failed command must not end the link, so the card still counts as present afterwards.
  EXPECT_TRUE(reader->IsCardPresent());
  // The first entry is the CPLC request with Le that comes from the server's side, not from a
  // Transmit above. The two four-byte requests are absent because the holder answered them; the
  // failed command is present because it was passed on.
  EXPECT_EQ(card.Received(), (std::vector<Bytes>{kGetCPLC, kProbe, Hex("00 01 02 03")}));
  rt::Stop();  // the server closes the stream: Serve ends without error
  auto end = served.get();
  EXPECT_TRUE(end.has_value()) << end.error().Text();
}

TEST(AdminFiscalDriveConnect, LendsEveryLocalDriveInTurn) {
  Daemon daemon;
  daemon.AddSlot({.name = "Reader A", .atr = kNXP, .answer = Drive(0x47)});
  daemon.AddSlot({.name = "Reader B", .atr = kNXP, .answer = Drive(0x48)});
  Lines lines(orvane::common::lib::logger::DebugLevel);
  Server server;
  const std::string address = "127.0.0.1:" + std::to_string(server.Port());
  const std::string key = TestPKI().Client.AKeyPath;
  auto run = std::async(std::launch::async, [&] {
    // The scheme is given here, while the log lines checked below carry the address without it.
    // This key file opens with its own base name; passing that with HasPassword set keeps the run
    // from prompting when the tests are started on a terminal.
    RunConnect({.Address = "tcp://" + address, .Key = key, .Password = BaseName(key), .HasPassword = true, .LogLevel = 5});
  });
  StopFirst stopFirst;
  auto reader = Listed();
  ASSERT_TRUE(reader);
  // Drives are lent one after another, so while the first link is up the server lists only the
  // drive in Reader A.
  EXPECT_EQ(reader->GetFactoryID()->String(), ID(0x47));
  // The service's view: the applet answers through the link.
  applet0400::AppletImpl a(*reader);
  auto info = a.GetInfo({});
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_EQ(info->TerminalID->String(), "AB123456789012");

  // The server goes away: the first drive's link ends, the second cannot connect, the tool ends.
  rt::Stop();
  ASSERT_EQ(run.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_TRUE(lines.Has("debug: connecting " + address));
  EXPECT_TRUE(lines.Has("debug: providing card to " + address));
  EXPECT_TRUE(lines.Has("info: CN=localhost,O=Quorvel"));
  // Exactly one refusal: the first drive was connected before the server stopped, and the second
  // finds the port closed.
  EXPECT_EQ(lines.Count("warning: failed to connect card: dial tcp " + address + ": Connection refused"), 1u);
  // Both cards must be released again, the one that was lent and the one whose link never came up.
  EXPECT_EQ(daemon.ConnectedCards(), 0);
}

// A process of the executable with its standard error on a pipe; killed when it goes.
class Child {
 public:
  explicit Child(const std::vector<std::string>& args) {
    int p[2];
    EXPECT_EQ(::pipe(p), 0);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(p[1], 1);
      dup2(p[1], 2);
      ::close(p[0]);
      std::vector<char*> argv{const_cast<char*>(ORV_QUORVEL_BIN)};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(ORV_QUORVEL_BIN, argv.data());
      // Reached only when execv fails. _exit skips the exit handlers and stdio buffers copied from
      // the test process, which would otherwise run or be written twice.
      _exit(127);
    }
    ::close(p[1]);
    // With the parent's copy of the write end closed, the pipe reports end of file once the child
    // is gone, so Await returns "" at once instead of sitting out its timeout.
    err_ = p[0];
  }
  ~Child() {
    Kill();
    ::close(err_);
  }
  void Kill() {
    // Makes a second call harmless, and keeps a failed fork's -1 away from kill, where that value
    // addresses every process the user may signal.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    // Waiting reaps the child, and on return its sockets are closed, so peers of the process see
    // their links end.
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // Reads the output (standard output and error) until `re` matches (its first group), or ""
  // after 30 s.
  std::string Await(const std::regex& re) {
    std::smatch m;
    char buf[512];
    // The text is kept between calls and never consumed, so a pattern that was already printed
    // matches without reading. The 30 s limit starts afresh with each chunk that arrives.
    while (!std::regex_search(text_, m, re)) {
      pollfd p{err_, POLLIN, 0};
      if (::poll(&p, 1, 30000) <= 0) return "";
      const ssize_t n = ::read(err_, buf, sizeof buf);
      if (n <= 0) return "";
      text_.append(buf, static_cast<std::size_t>(n));
    }
    return m[1].str();
  }

 private:
  pid_t pid_ = -1;
  int err_ = -1;
  std::string text_;
};

TEST(AdminFiscalDriveConnect, EmulatedDriveServesTheTerminalLayerThroughTheLink) {
  // The emulator also listens on port 0, so its address is known only from the line it prints; the
  // regex group takes host and port out of it.
  Child emulator({"devtool", "fde", "-l", "127.0.0.1:0", "-d", "1ms"});
  const std::string address = emulator.Await(std::regex(R"(Server is listening on (127\.0\.0\.1:\d+))"));
  ASSERT_NE(address, "");

  Server server;
  // These globals send terminal::Each and terminal::Execute to the readers of the server above.
  // They are set back at the end of the test.
  terminal::SmartCardAPI = terminal::RemoteTerminal;
  terminal::AcceptUnknownJavacard = true;
  // The card holder lends the emulated drive, reached through the card relay client.
  terminal::RemoteReader relay(address);
  auto connected = relay.Connect(1, 3);
  ASSERT_TRUE(connected) << connected.error().Text();
  auto card = *connected;
  // The id is read through the relay before lending, because Client needs it to answer the
  // four-byte CPLC requests itself.
  auto cplc = rt::GetCPLC(*card, relay);
  ASSERT_TRUE(cplc) << cplc.error().Text();
  auto parsed = codec::NewFactoryID(*cplc);
  ASSERT_TRUE(parsed) << parsed.error().Text();
  const codec::FactoryID id = *parsed;
  const auto& ident = TestPKI().Client;
  auto conn = tlsman::Conn::Client(
                  netio::DialTCP("127.0.0.1:" + std::to_string(server.Port()), std::chrono::seconds(5)).value(),
                  tlsman::NewClientConfig(ident.Cert, ident.Key, ident.CACert).value(), "127.0.0.1")
                  .value();
  ASSERT_TRUE(conn->Handshake(tlsman::Conn::Clock::now() + std::chrono::seconds(20)));
  auto served = std::async(std::launch::async, [&] { return Client(*card, *conn, id).Serve(); });
  StopFirst stopFirst;
  ASSERT_TRUE(rt::CurrentContext()->WaitConnections(1, std::chrono::seconds(20)));

  std::vector<std::string> listed;
  ASSERT_TRUE(terminal::Each([&](sc::Reader&, sc::Card&, const codec::FactoryID& f) -> errors::Result<> {
    listed.push_back(f.String());
    return {};
  }));
  // One entry with the same id shows that the drive keeps its identity across relay, holder and
  // server.
  EXPECT_EQ(listed, std::vector<std::string>{id.String()});
  std::optional<applet0400::Info> info;
  auto run = terminal::Execute(id, [&](sc::Card& c, std::uint16_t version) -> errors::Result<> {
    EXPECT_GE(version, 0x0400);
    applet0400::AppletImpl a(c);
    // The callback can return only success or an error, so the record leaves through the captured
    // optional. TRY passes a failure on to Execute's result.
    info = TRY(a.GetInfo(std::vector<std::uint8_t>{0x02, 0x03}));
    return {};
  });
  ASSERT_TRUE(run) << errors::Detailed(run.error());
  ASSERT_TRUE(info.has_value());
  EXPECT_TRUE(info->TerminalID.has_value());
  // The CPLC inside the info record must give the same id, which ties the record to the lent
  // drive.
  auto infoID = codec::NewFactoryID(info->CPLC);
  ASSERT_TRUE(infoID) << infoID.error().Text();
  EXPECT_EQ(*infoID, id);

  // The order counts: stopping the server ends Serve, get() waits for it, and only then is the
  // card disconnected, since Serve uses it until it returns.
  rt::Stop();
  EXPECT_TRUE(served.get().has_value());
  (void)card->Disconnect();
  terminal::SmartCardAPI = terminal::WREN;
  terminal::AcceptUnknownJavacard = false;
}

using ::orvane::common::lib::testenv::FreePort;

// The whole road: the service (`api` with the remote-terminal flavour) lists a drive that a
// card holder lends it over the link, and reads its info.
TEST(AdminFiscalDriveConnect, ServiceListsALentDrive) {
  Child emulator({"devtool", "fde", "-l", "127.0.0.1:0", "-d", "0ms"});
  const std::string address = emulator.Await(std::regex(R"(Server is listening on (127\.0\.0\.1:\d+))"));
  ASSERT_NE(address, "");
  // Declared before the service, so the directory goes only after the service using it has been
  // killed.
  const ::orvane::common::lib::testenv::TempDir scratch("fdapi");
  const std::string& t = scratch.Path();
  std::ofstream(t + "/api.ini") << "[db]\ndir = " + t + "/db\n";
  std::unique_ptr<Child> api;
  int apiPort = 0, rtPort = 0;
  // FreePort only finds a port that is free at that moment, and another process may take it before
  // the service binds. Each round therefore picks a new pair, and a child that did not come up is
  // killed when c leaves scope.
  for (int attempt = 0; attempt < 5 && !api; ++attempt) {
    apiPort = FreePort();
    rtPort = FreePort();
    auto c = std::make_unique<Child>(std::vector<std::string>{
        "api", t + "/api.ini", "-o", "-", "-e", "5", "--listen", "127.0.0.1:" + std::to_string(apiPort),
        "--smartcard-api", "2", "--remote-terminal-tls-dir", TestPKI().TLSDir, "--remote-terminal-port",
        std::to_string(rtPort), "--accept-unknown-javacard"});
    // The line that names the chosen port is the sign that the service is up; only then does api
    // take the child and end the loop.
    if (c->Await(std::regex("(swagger: http://127\\.0\\.0\\.1:" + std::to_string(apiPort) + ")")) != "") api = std::move(c);
  }
  ASSERT_TRUE(api) << "the service did not start";

  terminal::RemoteReader relay(address);
  auto card = relay.Connect(1, 3);
  ASSERT_TRUE(card) << card.error().Text();
  auto cplc = rt::GetCPLC(**card, relay);
  ASSERT_TRUE(cplc) << cplc.error().Text();
  const codec::FactoryID id = codec::NewFactoryID(*cplc).value();
  const auto& ident = TestPKI().Client;
  auto conn = tlsman::Conn::Client(
                  netio::DialTCP("127.0.0.1:" + std::to_string(rtPort), std::chrono::seconds(5)).value(),
                  tlsman::NewClientConfig(ident.Cert, ident.Key, ident.CACert).value(), "127.0.0.1")
                  .value();
  ASSERT_TRUE(conn->Handshake(tlsman::Conn::Clock::now() + std::chrono::seconds(20)));
  // The holder's local address is the peer address that the service sees, and the service uses it
  // as the reader's name in its log and in the listing.
  const std::string holder = netio::LocalAddr(conn->Fd());
  auto served = std::async(std::launch::async, [&] { return Client(**card, *conn, id).Serve(); });
  // Plays the part of StopFirst for a server in another process, where rt::Stop has no reach. It
  // must stay below the future.
  struct KillFirst {  // the service goes before the holder is waited for
    Child& c;
    ~KillFirst() { c.Kill(); }
  } killFirst{*api};
  // Without this wait the request below could arrive before the holder is registered and get an
  // empty list.
  ASSERT_NE(api->Await(std::regex("(" + holder + " -> card holder)")), "");

  httplib::Client http("127.0.0.1", apiPort);
  http.set_read_timeout(60);
  auto list = http.Post("/FiscalDrive/List", "", "application/json");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->status, 200) << list->body;
  const auto drives = nlohmann::json::parse(list->body);
  ASSERT_EQ(drives.size(), 1u) << list->body;
  EXPECT_EQ(drives[0]["FactoryID"], id.String());
  EXPECT_EQ(drives[0]["ReaderName"], holder);
  EXPECT_EQ(drives[0]["AppletVersion"], "0401");
  // Only tag 03 is asked for, so the body holds the terminal id and nothing else; the comparison
  // includes the closing newline.
  auto info = http.Post("/FiscalDrive/Info/" + id.String(), httplib::Params{{"Tags", "03"}});
  ASSERT_TRUE(info);
  EXPECT_EQ(info->body, "{\"TerminalID\":\"ZZ000000000000\"}\n");

  // The holder's result is dropped below because a killed process may cut the stream without a
  // proper ending, so an error is as good as success here.
  api->Kill();  // the link ends with the service
  (void)served.get();
  (void)(*card)->Disconnect();
}

// ---- the executable ----

struct Outcome {
  // Stays -1 for a child that did not exit by itself, so a crash cannot pass for a fatal line's
  // status 1.
  int status = -1;
  std::string out, err;
};

Outcome Quorvel(const std::vector<std::string>& args) {
  const ::orvane::common::lib::testenv::TempDir scratch("fdconnect");
  const std::string& t = scratch.Path();
  const pid_t pid = fork();
  if (pid == 0) {
    // Standard input is not a terminal, so a connect without --password takes the key file's name
    // instead of prompting.
    const int in = open("/dev/null", O_RDONLY);
    // Files rather than pipes: the child can write any amount while the parent just waits for its
    // end, with no full pipe to block on.
    const int o = open((t + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int e = open((t + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(in, 0);
    dup2(o, 1);
    dup2(e, 2);
    std::vector<char*> argv{const_cast<char*>(ORV_QUORVEL_BIN)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(ORV_QUORVEL_BIN, argv.data());
    _exit(127);
  }
  Outcome r;
  int st = 0;
  waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  std::stringstream o, e;
  o << std::ifstream(t + "/out").rdbuf();
  e << std::ifstream(t + "/err").rdbuf();
  r.out = o.str();
  r.err = e.str();
  return r;
}

// Differs from the key file's name, so the default password cannot open the file, and is
// distinctive enough to search for in the output.
const std::string kSecret = "Hidden-Pass-42";

// An access-key file sealed under kSecret; its path.
std::string SecretKeyFile() {
  const auto& id = TestPKI().Client;
  auto sealed = ::quorvel::tlsmanager::AKeyEncypt(kSecret, id.CACert, id.Cert, id.Key).value();
  // The process id keeps test processes that share the directory from overwriting each other's
  // file.
  const std::string path = TestPKI().Dir + "/secret-" + std::to_string(::getpid()) + ".akey";
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(sealed.data()), sealed.size());
  return path;
}

TEST(AdminFiscalDriveConnect, FatalLinesOfTheExecutable) {
  const std::string secret = SecretKeyFile();
  const std::string holder = TestPKI().Client.AKeyPath;
  const struct {
    std::vector<std::string> args;
    std::string fatal;
    bool defaultWarning;
  } rows[] = {
      {{}, "remote registry address required", false},
      {{"--address", "tcp://"}, "key file path required", false},
      {{"--address", "127.0.0.1:1", "--key", TestPKI().Dir + "/missing"},
       "failed to read fkey file: open " + TestPKI().Dir + "/missing: No such file or directory", false},
      {{"--address", "127.0.0.1:1", "--key", TestPKI().Dir}, "failed to read fkey file: read " + TestPKI().Dir + ": Is a directory",
       false},
      {{"--address", "127.0.0.1:1", "--key", secret, "--password", "wrong"}, "failed to open fkey file: ", false},
      {{"--address", "127.0.0.1:1", "--key", secret}, "failed to open fkey file: ", true},  // its name is not its password
      {{"--address", "127.0.0.1:1", "--key", secret, "--password", kSecret, "--smartcard-api", "2"}, "bad smartcard-api value",
       false},
      {{"--address", "127.0.0.1:1", "--key", holder, "--smartcard-api", "2"}, "bad smartcard-api value", true},
  };
  for (const auto& row : rows) {
    std::vector<std::string> args = {"admin", "fd", "connect"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    SCOPED_TRACE(::testing::PrintToString(args));
    Outcome r = Quorvel(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("level=fatal msg=\"" + row.fatal));
    EXPECT_EQ(r.err.find("key file's name is used as its password") != std::string::npos, row.defaultWarning) << r.err;
    // Neither the password nor key material may show on either stream, in failing runs as well.
    EXPECT_THAT(r.out + r.err, Not(HasSubstr(kSecret)));
    EXPECT_THAT(r.out + r.err, Not(HasSubstr("PRIVATE KEY")));
  }
}

TEST(AdminFiscalDriveConnect, PasswordPromptOnATerminal) {
  const std::string secret = SecretKeyFile();
  int master = -1;
  // forkpty gives the child a terminal as standard input, which is what selects the prompt.
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Flavour 2 is refused after the key file has been opened, so that fatal line proves the typed
    // password worked, with no drive or server needed.
    execl(ORV_QUORVEL_BIN, ORV_QUORVEL_BIN, "admin", "fd", "connect", "--address", "127.0.0.1:1", "--key", secret.c_str(),
          "--smartcard-api", "2", nullptr);
    _exit(127);
  }
  std::string seen;
  // Output gathers in seen across both calls, so the checks at the end cover the whole session. A
  // timeout, an end of file or a read error returns false.
  auto readUntil = [&](const std::string& want) {
    char buf[256];
    while (seen.find(want) == std::string::npos) {
      pollfd p{master, POLLIN, 0};
      if (poll(&p, 1, 20000) <= 0) return false;
      const ssize_t n = read(master, buf, sizeof buf);
      if (n <= 0) return false;
      seen.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  };
  bool ok = readUntil("Enter key file password (empty for the key file's name): ");
  if (ok) ok = write(master, (kSecret + "\n").data(), kSecret.size() + 1) > 0;
  if (ok) ok = readUntil("bad smartcard-api value");  // the key opened
  // A child still waiting at its prompt would never exit, and the waitpid below would block.
  if (!ok) kill(pid, SIGKILL);
  int st = 0;
  waitpid(pid, &st, 0);
  close(master);
  ASSERT_TRUE(ok) << seen;
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1);
  // A terminal sends echoed input back to the master side, so the password would be in seen if
  // echo had stayed on.
  EXPECT_THAT(seen, Not(HasSubstr(kSecret)));
  EXPECT_THAT(seen, Not(HasSubstr("key file's name is used")));
}

TEST(AdminFiscalDriveList, ExecutableOptions) {
  // Covers the la alias and -t on the real parser. The flavour is checked before any reader is
  // asked, so this needs no card daemon.
  Outcome bad = Quorvel({"admin", "fd", "la", "-t", "--smartcard-api", "2"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_THAT(bad.err, HasSubstr("level=fatal msg=\"bad smartcard-api value\""));
}

}  // namespace
}  // namespace quorvel::cmd::admin::fiscal_drive
