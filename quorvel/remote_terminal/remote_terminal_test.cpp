/*
 * Runs the remote-terminal server in this process and lends it a card over loopback TLS: `Drive`
 * builds the table of card answers, a `Holder` serves them to the port of a `Server`, and the test
 * then acts through the terminal layer, the context or one `RemoteReader`. The `Server` comes
 * first because the holder needs its port, and a test waits for the connection to be tracked
 * before it lists. Checks rest on results, on captured log lines and on the exact requests the
 * holder received. The running server, `terminal::SmartCardAPI`, `HandshakeTimeout` and the
 * logger's exit function are process-wide, so these tests cannot overlap in one process.
 */
#include "quorvel/remote_terminal/remote_terminal.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <map>

#include "orvane/common/lib/applet/applet0400/applet0400.h"
#include "orvane/common/lib/netio/net.h"
#include "quorvel/remote_terminal/holder_test.h"

namespace quorvel::remote_terminal {
namespace {

namespace netio = ::orvane::common::lib::netio;
namespace cardtest = ::orvane::common::lib::smartcard::cardtest;

using namespace testing;  // NOLINT
using cardclient::CardRequest;
using cardclient::CardResponse;
using tlsmanager::testing::TestPKI;
namespace applet0400 = ::orvane::common::lib::applet::applet0400;

const Bytes kNXP = Hex("3B 80 80 01 01");
const Bytes kCPLC = Hex("4790 5167 1234 5678 9ABC DEF0 0102 0304 0506 0708 090A 0B0C 0D0E 0F10 1112 1314 1516 1718 1920 2122");
// The first 18 bytes of `kCPLC` in lower-case hex; the two must be changed together.
const std::string kID = "47905167123456789abcdef0010203040506";
const Bytes kGetCPLC = Hex("80 CA 9F 7F 00");
const Bytes kSelect = Hex("00 A4 04 00 0E 66697363616C6472697665533031");
const Bytes kDeselect = Hex("00 A4 04 00 00");
const Bytes kProbe = Hex("00 00 00 00");
const Bytes kGetInfo = Hex("00 00 01 00 00");
// The lengths nest: 08 counts the eight id bytes, and 0A counts those plus the 03 08 before them.
// The final 90 00 is the status word and belongs to neither.
const Bytes kInfo = Hex("A0 0A 03 08 41 42 12 34 56 78 90 12 90 00");  // terminal id AB123456789012

// A drive behind the card holder: answers from a table (others: 6D 00).
Holder::Answer Drive(std::map<Bytes, CardResponse> extra = {}) {
  std::map<Bytes, CardResponse> table = {
      {kGetCPLC, {Cat(Cat(Hex("9F7F2A"), kCPLC), Hex("9000"))}},
      {kSelect, {Hex("9000")}},
      {kDeselect, {Hex("9000")}},
      {kProbe, {Hex("0401 9000")}},
      {kGetInfo, {kInfo}},
  };
  // Rows of the caller replace default rows with the same command, so a test can spoil just one
  // answer, as `CardsWithoutFactoryIDAreLeftOut` does with `kGetCPLC`.
  for (auto& [k, v] : extra) table[k] = v;
  // The table is captured by value because the returned function outlives this call.
  return [table](const CardRequest& r) -> std::optional<CardResponse> {
    if (r.ATR) return CardResponse{kNXP};
    auto it = table.find(r.Command);
    if (it == table.end()) return CardResponse{Hex("6D00")};
    // FF FF without an error text is the table's mark for giving no answer at all; it never
    // reaches the server as a response.
    if (it->second.Response == Hex("FFFF") && it->second.ErrorMessage.empty()) return std::nullopt;  // silent
    return it->second;
  };
}

// The authority stays that of `TestPKI().Client` whatever the identity, so passing `Foreign`
// changes only the certificate and key the holder presents.
tlsman::Config HolderConfig(const tlsmanager::testing::Identity& id = TestPKI().Client) {
  return tlsman::NewClientConfig(id.Cert, id.Key, TestPKI().Client.CACert).value();
}

// Starts the server on a free port and points the terminal layer at it; stops both at the end.
class Server {
 public:
  // Port 0 lets the system choose, so callers must ask `Port()`. A constructor cannot use the
  // ASSERT macros, which return a value-less `return`, hence EXPECT: a failed start is reported
  // but the test body still runs.
  explicit Server(std::chrono::nanoseconds idle = std::chrono::seconds(5), int readLimit = 1024) {
    auto r = Start(TestPKI().TLSDir, 0, idle, readLimit);
    EXPECT_TRUE(r.has_value()) << (r ? "" : errors::Detailed(r.error()));
    terminal::SmartCardAPI = terminal::RemoteTerminal;
  }
  ~Server() {
    // Also correct after a test has called `Stop` itself, since a second `Stop` finds no server
    // and does nothing.
    Stop();
    terminal::SmartCardAPI = terminal::WREN;
  }
  int Port() const { return CurrentContext()->Port(); }
  // The reference does not keep the context alive: use it only while the server runs. After
  // `Stop`, `CurrentContext()` is null and neither this nor `Port()` may be called.
  Context& Ctx() const { return *CurrentContext(); }
};

std::vector<Bytes> Commands(const std::vector<CardRequest>& reqs) {
  std::vector<Bytes> out;
  for (const auto& r : reqs) out.push_back(r.ATR ? Hex("A7A7") : r.Command);  // A7A7 marks an ATR request
  return out;
}

// The eight requests expected at the end come from three places: the first listing asks for the
// ATR and the CPLC, `Each` and `Execute` each read the CPLC once more, and `Execute` then selects,
// probes, runs the callback's GetInfo and deselects.
TEST(RemoteTerminalServer, LentCardServesTheTerminalLayer) {
  Lines lines;
  Server server;
  Holder holder(HolderConfig(), server.Port(), Drive());
  ASSERT_TRUE(holder.HandshakeResult().has_value()) << holder.HandshakeResult().error().Text();
  // The holder's side of the handshake may end before the server's set-up task has tracked the
  // connection, so listing without this wait could find no reader.
  ASSERT_TRUE(server.Ctx().WaitConnections(1, std::chrono::seconds(10)));

  std::vector<std::string> seen;
  auto each = terminal::Each([&](sc::Reader& reader, sc::Card&, const codec::FactoryID& id) -> errors::Result<> {
    seen.push_back(reader.Name() + " " + id.String());
    return {};
  });
  ASSERT_TRUE(each.has_value()) << each.error().Text();
  EXPECT_EQ(seen, std::vector<std::string>{holder.Local() + " " + kID});

  std::string tid;
  auto id = codec::NewFactoryID2(kID).value();
  auto run = terminal::Execute(id, [&](sc::Card& card, std::uint16_t version) -> errors::Result<> {
    // The version is the probe's answer 04 01 without its status word.
    EXPECT_EQ(version, 0x0401);
    applet0400::AppletImpl a(card);
    auto info = TRY(a.GetInfo({}));
    tid = info.TerminalID->String();
    return {};
  });
  ASSERT_TRUE(run.has_value()) << errors::Detailed(run.error());
  EXPECT_EQ(tid, "AB123456789012");

  // The ATR and the listing's CPLC read only once; the terminal layer's own reads each time.
  EXPECT_EQ(Commands(holder.Requests()),
            (std::vector<Bytes>{Hex("A7A7"), kGetCPLC, kGetCPLC, kGetCPLC, kSelect, kProbe, kGetInfo, kDeselect}));
  EXPECT_TRUE(lines.Has("debug: accepted connection from " + holder.Local()));
  EXPECT_TRUE(lines.Has("debug: " + holder.Local() + " -> card holder"));
  EXPECT_TRUE(lines.Has("trace: check if cert is suspended card holder"));
  EXPECT_TRUE(lines.Has("debug: card ATR: 3b80800101"));
  // The logged address carries the port asked for, here 0, and not the one the system picked.
  EXPECT_EQ(lines.Count("info: Remote Terminal Service address: :0"), 1u);
}

TEST(RemoteTerminalServer, ClientsThatDoNotVerifyNeverBecomeReaders) {
  Lines lines;
  Server server;
  tlsman::Config anonymous(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  // The client accepts any server certificate, so the refusal has to come from the server missing
  // a client certificate.
  SSL_CTX_set_verify(anonymous.get(), SSL_VERIFY_NONE, nullptr);
  const struct {
    const char* name;
    tlsman::Config config;
  } rows[] = {
      {"no certificate", anonymous},
      {"another authority", HolderConfig(TestPKI().Foreign)},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // `lines` spans all rows, so each row expects one more failure than were logged before it.
    const std::size_t before = lines.Count("error: error handshake: ");
    Holder holder(r.config, server.Port(), Drive());
    EXPECT_FALSE(holder.Wait().IsNil());  // the server closed it
    // The server logs the failure after it has closed the connection.
    EXPECT_EQ(lines.WaitCount("error: error handshake: ", before + 1), before + 1);
    EXPECT_TRUE(holder.Requests().empty());
  }
  // Plain TCP that is no TLS at all.
  const int fd = netio::DialTCP("127.0.0.1:" + std::to_string(server.Port()), std::chrono::seconds(5)).value();
  ASSERT_EQ(::write(fd, "GET / HTTP/1.0\r\n\r\n", 18), 18);
  char b[64];
  // Discards whatever the server still sends; the loop ends once the server has closed the
  // connection.
  while (::read(fd, b, sizeof b) > 0) {
  }
  ::close(fd);
  // One failure from each of the two rows and one from the plain TCP client.
  EXPECT_EQ(lines.WaitCount("error: error handshake: ", 3), 3u);
  EXPECT_EQ(server.Ctx().Connections(), 0u);
  EXPECT_TRUE(server.Ctx().ListReadersWithCard().value().empty());
}

// The one reader of the server once its holder is tracked and listed.
std::shared_ptr<RemoteReader> ListedReader(Server& server) {
  // Listing costs the holder two requests, the ATR and the CPLC. Tests that count requests after
  // this helper start from two.
  EXPECT_TRUE(server.Ctx().WaitConnections(1, std::chrono::seconds(10)));
  auto readers = server.Ctx().ListReadersWithCard().value();
  EXPECT_EQ(readers.size(), 1u);
  // `front()` on an empty vector is undefined, and ASSERT cannot be used in a function returning a
  // value. Callers therefore check the pointer themselves.
  if (readers.empty()) return nullptr;
  return std::dynamic_pointer_cast<RemoteReader>(readers.front());
}

TEST(RemoteTerminalServer, CardHolderErrorsAndShortAnswers) {
  Server server;
  Holder holder(HolderConfig(), server.Port(),
                Drive({{Hex("00 01 00 00"), {{}, "SCARD_E_NOT_TRANSACTED"}}, {Hex("00 02 00 00"), {Hex("90")}}}));
  auto reader = ListedReader(server);
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->GetFactoryID()->String(), kID);
  EXPECT_EQ(reader->Name(), holder.Local());

  auto failed = reader->Transmit(Hex("00 01 00 00"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "SCARD_E_NOT_TRANSACTED");
  auto shortAnswer = reader->TransmitAPDU(sc::CommandAPDU(Hex("00 02 00 00")));
  ASSERT_FALSE(shortAnswer);
  EXPECT_EQ(shortAnswer.error().Text(), "invalid response size 1, it shouldn't be less 2");
  // One byte over the longest short command: 4 header bytes, 1 length byte, 255 data bytes and 1
  // byte for the expected length make 261. It is refused before sending, so it is missing from the
  // request count below.
  auto tooLong = reader->Transmit(Bytes(262, 0));
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(tooLong.error().Text(), "command of 262 bytes is too long, at most 261");

  // None of these touched the connection: the reader stays, and its listing asks nothing new.
  EXPECT_TRUE(reader->IsCardPresent());
  EXPECT_EQ(server.Ctx().ListReadersWithCard().value().size(), 1u);
  EXPECT_EQ(holder.Requests().size(), 4u);  // ATR, CPLC, and the two commands
}

TEST(RemoteTerminalServer, FailedExchangesDropTheConnection) {
  const Bytes kSilent = Hex("00 05 00 00"), kBroken = Hex("00 06 00 00");
  const struct {
    const char* name;
    bool gone;      // the holder goes away before the command
    Bytes command;
  } rows[] = {
      {"silent holder", false, kSilent},
      {"broken stream", false, kBroken},
      {"holder gone", true, kProbe},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Lines lines;
    // One second is the shortest idle timeout `Start` accepts, and it is how long the silent row
    // takes to fail.
    Server server(std::chrono::seconds(1));
    auto holder = std::make_unique<Holder>(
        HolderConfig(), server.Port(),
        Drive({{kSilent, {Hex("FFFF")}}, {kBroken, {Hex("00 03 51 01 00"), kRaw}}}));
    auto reader = ListedReader(server);
    ASSERT_TRUE(reader);
    // The listing has already cached the ATR and the factory id, so the command below is the first
    // exchange to meet the closed connection.
    if (r.gone) holder.reset();
    auto sent = reader->Transmit(r.command);
    ASSERT_FALSE(sent);
    EXPECT_FALSE(reader->IsCardPresent());
    // No wait is needed: the failing `Transmit` untracks the connection on this thread before it
    // returns.
    EXPECT_EQ(server.Ctx().Connections(), 0u);
    EXPECT_TRUE(server.Ctx().ListReadersWithCard().value().empty());
    // With the holder gone, either the write or the following read may be the one that fails, so
    // the two messages are counted together and must add up to one.
    EXPECT_EQ(lines.Count("error: recv error  " + reader->Name() + ": ") + lines.Count("error: send error " + reader->Name() + ": "), 1u);
    if (!r.gone) {
      // The card holder sees its connection closed.
      EXPECT_FALSE(holder->Wait().IsNil());
    }
    // A later command is refused without a word on the wire.
    auto again = reader->Transmit(kProbe);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().Text(), "card holder " + reader->Name() + " is disconnected");
  }
}

TEST(RemoteTerminalServer, ReadLimit) {
  // The limit applies to the record stream and not to the handshake. With 0 the connection is
  // therefore still tracked at first, and is dropped when the listing's first exchange reads the
  // end of the stream.
  for (int limit : {1, 0}) {
    SCOPED_TRACE(limit);
    Server server(std::chrono::seconds(5), limit);
    Holder holder(HolderConfig(), server.Port(), Drive());
    ASSERT_TRUE(server.Ctx().WaitConnections(1, std::chrono::seconds(10)));
    auto readers = server.Ctx().ListReadersWithCard().value();
    // One byte a read still reads whole records; no byte a read is the end of the stream.
    EXPECT_EQ(readers.size(), limit > 0 ? 1u : 0u);
    EXPECT_EQ(server.Ctx().Connections(), limit > 0 ? 1u : 0u);
  }
}

TEST(RemoteTerminalServer, IdleConnectionOutlivesTheIdleTimeout) {
  Server server(std::chrono::seconds(1));
  Holder holder(HolderConfig(), server.Port(), Drive());
  auto reader = ListedReader(server);
  ASSERT_TRUE(reader);
  // The deadline left by the listing passes after about 1000 ms. The write at about 1500 ms first
  // moves it to about 2500 ms, so the expired one does no harm.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // longer than the idle timeout, no traffic
  auto r = reader->TransmitAPDU(sc::CommandAPDU(kProbe));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, sc::ResponseAPDU(Hex("0401 9000")));
}

// A card on the test's side for GetCPLC, which is also its reader.
class TableCard : public cardtest::TableCard, public sc::Reader {
 public:
  explicit TableCard(std::map<Bytes, Bytes> t) : cardtest::TableCard(kNXP, std::move(t)) {}
  errors::Result<std::shared_ptr<sc::Card>> Connect(std::uint32_t, std::uint32_t) override { return nullptr; }
  bool IsCardPresent() override { return true; }
  // This name appears in the error texts expected from `GetCPLC`.
  std::string Name() override { return "Reader 0"; }
};

TEST(RemoteTerminalServer, CPLCForms) {
  const Bytes kCPLC2 = Hex("00 CA 9F 7F");
  // 18 bytes is 12 in hex, the length byte after 9F 7F in the rows below.
  const Bytes eighteen = Bytes(kCPLC.begin(), kCPLC.begin() + 18);
  const struct {
    const char* name;
    std::map<Bytes, Bytes> table;
    Bytes want;
    std::string error;
    // How many commands the card must have received. It is 2 only where the first form is not in
    // the table and the second form is tried; 6A 88 is another refusal and ends the read after 1.
    // In the last row nothing follows 9F 7F, so those two bytes are kept as data.
    std::size_t commands;
  } rows[] = {
      {"tagged", {{kGetCPLC, Cat(Cat(Hex("9F7F12"), eighteen), Hex("9000"))}}, eighteen, "", 1},
      {"untagged", {{kGetCPLC, Cat(eighteen, Hex("9000"))}}, eighteen, "", 1},
      {"second form whole", {{kCPLC2, Cat(Cat(Hex("9F7F12"), eighteen), Hex("9000"))}}, Cat(Hex("9F7F12"), eighteen), "", 2},
      {"refused", {{kGetCPLC, Hex("6A88")}}, {}, "failed to read CPLC of card in reader 'Reader 0': 6A88", 1},
      {"refused twice", {{kCPLC2, Hex("6A82")}}, {}, "failed to read CPLC of card in reader 'Reader 0': 6A82", 2},
      {"tag alone", {{kGetCPLC, Hex("9F7F 9000")}}, Hex("9F7F"), "", 1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    TableCard card(r.table);
    auto got = GetCPLC(card, card);
    EXPECT_EQ(card.Received().size(), r.commands);
    if (r.error.empty()) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, r.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), r.error);
    }
  }
}

TEST(RemoteTerminalServer, CardsWithoutFactoryIDAreLeftOut) {
  Lines lines;
  Server server;
  // A tag with nothing after it is returned as it stands, so the factory id is cut from 2 bytes
  // where 18 are needed.
  Holder holder(HolderConfig(), server.Port(), Drive({{kGetCPLC, {Hex("9F7F 9000")}}}));
  ASSERT_TRUE(server.Ctx().WaitConnections(1, std::chrono::seconds(10)));
  EXPECT_TRUE(server.Ctx().ListReadersWithCard().value().empty());
  EXPECT_TRUE(lines.Has("warning: error when reading factory id of card in reader " + holder.Local() +
                        " : bad terminal id value size 2, it should be 18"));
  EXPECT_EQ(server.Ctx().Connections(), 1u);  // still connected, asked again next time
  // The ATR was cached by the first listing but no factory id was stored, so only the CPLC is
  // asked for again.
  EXPECT_TRUE(server.Ctx().ListReadersWithCard().value().empty());
  EXPECT_EQ(Commands(holder.Requests()), (std::vector<Bytes>{Hex("A7A7"), kGetCPLC, kGetCPLC}));
}

TEST(RemoteTerminalServer, StartAndStop) {
  // One nanosecond below the accepted minimum of one second.
  auto bad = Start(TestPKI().TLSDir, 0, std::chrono::nanoseconds(999'999'999), 1024);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "invalid idle timeout");
  EXPECT_EQ(CurrentContext(), nullptr);

  {
    Lines lines;
    Stop();  // nothing runs: nothing happens
    EXPECT_TRUE(lines.Get().empty());
  }
  {
    Server server(std::chrono::seconds(1));
    auto twice = Start(TestPKI().TLSDir, 0, std::chrono::seconds(1), 1024);
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().Text(), "remote terminal service is already started");
    // Created after both calls of `Start`, so the exact list below holds only what `Stop` logs.
    Lines lines;
    const auto start = std::chrono::steady_clock::now();
    Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));  // no round slept
    EXPECT_EQ(lines.Get(), (std::vector<std::string>{"info: shutting down...", "info: waiting on 0 connections"}));
    EXPECT_EQ(CurrentContext(), nullptr);
    // The `Server` object is still in scope, so the terminal layer still points at the remote
    // flavour but no longer has a context to use.
    auto ctx = terminal::EstablishContext();
    ASSERT_FALSE(ctx);
    EXPECT_EQ(ctx.error().Text(), "remote terminal service is not started");
  }
  {
    // Stop closes a connected card holder and a handshake in progress.
    Server server;
    Holder holder(HolderConfig(), server.Port(), Drive());
    ASSERT_TRUE(server.Ctx().WaitConnections(1, std::chrono::seconds(10)));
    // Connects and sends nothing, which leaves the server waiting in the handshake.
    const int pending = netio::DialTCP("127.0.0.1:" + std::to_string(server.Port()), std::chrono::seconds(5)).value();
    Lines lines;
    const auto start = std::chrono::steady_clock::now();
    Stop();
    // Three seconds is less than both `StopTimeout` and `HandshakeTimeout`, so neither limit can
    // be what ended the wait.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_FALSE(holder.Wait().IsNil());
    EXPECT_EQ(lines.Count("info: waiting on "), 1u);
    EXPECT_TRUE(lines.Has("info: waiting on 0 connections"));
    char b;
    EXPECT_LE(::read(pending, &b, 1), 0);  // closed
    ::close(pending);
  }
}

TEST(RemoteTerminalServer, StopEndsAnExchangeInProgress) {
  const Bytes kSilent = Hex("00 05 00 00");
  // Ten minutes rules out the idle timeout as the reason the exchange ends; only `Stop` can end it
  // in time.
  Server server(std::chrono::seconds(600));
  Holder holder(HolderConfig(), server.Port(), Drive({{kSilent, {Hex("FFFF")}}}));
  auto reader = ListedReader(server);
  ASSERT_TRUE(reader);
  // `Transmit` blocks until it has an answer or a failure, so it needs its own thread. Its command
  // is the third request, after the ATR and the CPLC of the listing.
  auto waiting = std::async(std::launch::async, [&] { return reader->Transmit(kSilent); });
  // The request is on the wire and the server waits for an answer that never comes.
  ASSERT_TRUE(holder.WaitRequests(3));
  const auto start = std::chrono::steady_clock::now();
  Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_FALSE(waiting.get().has_value());
  EXPECT_FALSE(reader->IsCardPresent());
}

TEST(RemoteTerminalServer, HandshakeTimeLimit) {
  Lines lines;
  const auto saved = HandshakeTimeout;
  // Must be set before the server starts, because set-up tasks read it without a lock.
  HandshakeTimeout = std::chrono::milliseconds(200);
  Server server;
  const int fd = netio::DialTCP("127.0.0.1:" + std::to_string(server.Port()), std::chrono::seconds(5)).value();
  char b;
  EXPECT_EQ(::read(fd, &b, 1), 0);  // says nothing, and is closed after the limit
  ::close(fd);
  EXPECT_EQ(lines.Count("error: error handshake: read: i/o timeout"), 1u) << ::testing::PrintToString(lines.Get());
  HandshakeTimeout = saved;
}

TEST(RemoteTerminalServer, BadTLSFilesAreFatal) {
  const std::string dir = TestPKI().Dir + "/empty-" + std::to_string(::getpid());
  std::vector<int> exits;
  // Keeps the fatal log line from ending the test process, so `Start` goes on and returns its
  // error.
  logger::Log().SetExitFunc([&](int code) { exits.push_back(code); });
  Lines lines;
  auto r = Start(dir, 0, std::chrono::seconds(1), 1024);
  // Restored before the first ASSERT, which may leave the test early: the function refers to the
  // local `exits` and must not outlive it.
  logger::Log().SetExitFunc(nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(exits, std::vector<int>{1});
  EXPECT_EQ(lines.Count("fatal: failed to get server keypair: "), 1u);
  EXPECT_EQ(CurrentContext(), nullptr);
}

}  // namespace
}  // namespace quorvel::remote_terminal
