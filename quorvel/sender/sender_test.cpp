/*
 * Runs a `TCPSender` against operator servers started inside the test process and checks how it
 * walks the addresses, decodes answers and reports failures. The usual path is `Serve` with a
 * handler that builds the answer, `With` to turn server addresses into `Settings`, one operation,
 * then a look at its result, at the requests the server recorded and at the sender's inspection
 * fields. Those fields are read only after the operation has returned, as the sender demands.
 * Handlers often capture locals by reference, so whatever they capture has to be declared before
 * the server that holds them. The settings test alone goes through the process-wide loaded
 * configuration, and puts an empty one back at its end.
 */
#include "quorvel/sender/sender.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "orvane/common/lib/codec/terminal_id.h"
#include "orvane/common/lib/format/format.h"
#include "orvane/common/lib/logger/logtest/lines.h"
#include "orvane/common/lib/tlv/tlv.h"
#include "quorvel/config/config.h"
#include "quorvel/sender/fakeoperator/fakeoperator.h"

namespace quorvel::sender {
namespace {

using fakeoperator::Received;
using fakeoperator::Reply;
using fakeoperator::Server;
namespace tlv = ::orvane::common::lib::tlv;
namespace format = ::orvane::common::lib::format;

// The same text appears in the expected messages of the status test, so the two have to change
// together.
codec::TerminalID Tid() { return *codec::NewTerminalIDFromString("AB123456789012"); }

std::unique_ptr<Server> Serve(fakeoperator::Handler h) {
  auto s = Server::Start(std::move(h));
  EXPECT_TRUE(s.has_value());
  return std::move(*s);
}

// An address on which nothing listens (the port was free a moment ago).
std::string RefusingAddress() {
  // Port 0 lets the system choose a free port. Once the listener is closed again, a connect to
  // that port is refused at once instead of running into the connect timeout.
  const int fd = netio::ListenTCP("127.0.0.1:0").value();
  // The address has to be taken while the socket is still open; the descriptor means nothing after
  // the close.
  const std::string address = netio::LocalAddr(fd);
  ::close(fd);
  return address;
}

// An empty list still gives a non-null `Addresses` that points to an empty vector, which is what
// the no-address test relies on. The default limits leave ample room for a loopback exchange, so
// only tests that pass or set a shorter one are meant to reach a timeout.
Settings With(std::vector<std::string> addresses, std::chrono::milliseconds rw = std::chrono::seconds(5)) {
  Settings s;
  s.Info = std::make_shared<message6::SenderInfo>(message6::SenderInfo{"Quorvel", "sn1", "10.2.5"});
  s.Addresses = std::make_shared<const std::vector<std::string>>(std::move(addresses));
  s.ConnectTimeout = std::chrono::seconds(2);
  s.ReadWriteTimeout = rw;
  return s;
}

// A drive receipt file of receipt type `type` (raw bytes are a stand-in).
ReceiptSyncItem ReceiptItem(std::uint8_t type, std::optional<db::EncryptedFullReceiptFile> body) {
  // The record's `Type` is set directly and `File` holds the same bytes for each type, so the file
  // type a request gets can only come from the record, not from parsing these bytes.
  ReceiptSyncItem it;
  it.Header.Type = type;
  it.Header.ReceiptSeq = 7;
  it.Header.File = {0xA5, 0x01, 0x00};
  it.Body = std::move(body);
  return it;
}

// A whole frame of version 6 around `body`.
Bytes Frame(std::uint8_t tag, Bytes body) {
  // The project's own encoder writes the frame, so its version and checksum hold and the client
  // gets as far as decoding the value. That lets a test break the value alone.
  message::Message6 m;
  m.TlvTag = tag;
  m.TlvBody = std::move(body);
  codec::BufferWriter w;
  m.Write(w);
  return w.Bytes;
}

// `DialError` is a kind of `IOError`, so a failure to connect and a failure on an open connection
// both count here.
bool IsNetwork(const errors::Error& e) {
  std::shared_ptr<const netio::IOError> io;
  return errors::As(e, io);
}

// The top-level tags of a request's value.
std::vector<std::uint8_t> Tags(const Received& r) {
  // Tags are kept in wire order with repeats, so a test can check the order of the fields and the
  // number of files in one comparison. The value must be decodable, since the result is used
  // without a check.
  std::vector<std::uint8_t> out;
  auto tvs = tlv::Decode(r.Frame.TlvBody);
  for (const auto& tv : *tvs) out.push_back(tv.Tag);
  return out;
}

TEST(SenderNoAddress, EveryOperationFailsAsANetworkFailureWithoutSending) {
  TCPSender s(With({}));
  ReceiptSyncItem item = ReceiptItem(0, std::nullopt);
  SyncItem* items[] = {&item};
  auto sync = s.SyncItems(Tid(), items);
  ASSERT_FALSE(sync);
  EXPECT_EQ(sync.error().Text(), "server address list is empty");
  EXPECT_TRUE(IsNetwork(sync.error()));
  // The challenge is valid hex, so the failure comes from the empty address list and not from the
  // decoder.
  auto state = s.SyncState(Tid(), "0011223344556677");
  ASSERT_FALSE(state);
  EXPECT_TRUE(IsNetwork(state.error()));
  auto check = s.Check(Tid(), {}, {}, {});
  ASSERT_FALSE(check);
  EXPECT_TRUE(IsNetwork(check.error()));
  // Nothing to deliver is no failure, after the warning.
  ::orvane::common::lib::logger::logtest::Lines log;
  // The log collector was created only just before this call, so the exact comparison below is
  // about this call's lines and not those of the three failures above.
  auto none = s.SyncItems(Tid(), {});
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(log.Get("warning"), std::vector<std::string>{"server address list is empty"});
}

// Beyond zero and a missing key, an empty value and one that is no number also give the defaults.
// Hexadecimal is accepted: `0x10` gives 16 seconds.
TEST(SenderSettings, ZeroOrMissingTimeoutsMeanTheDefaults) {
  struct Case {
    std::string_view ini;
    std::chrono::seconds connect, rw;
  } cases[] = {
      {"", std::chrono::seconds(5), std::chrono::seconds(30)},
      {"[sender]\nconnect_timeout = 0\nread_write_timeout = 0\n", std::chrono::seconds(5), std::chrono::seconds(30)},
      {"[sender]\nconnect_timeout =\nread_write_timeout = x\n", std::chrono::seconds(5), std::chrono::seconds(30)},
      {"[sender]\nconnect_timeout = 7\nread_write_timeout = 0x10\n", std::chrono::seconds(7), std::chrono::seconds(16)},
  };
  for (const auto& c : cases) {
    // `SettingsFromConfig` reads the process-wide configuration, so each case installs its own
    // first.
    config::SetLoadedConfig(config::Config::Parse(c.ini).value());
    const Settings s = SettingsFromConfig({"127.0.0.1:1"}, "sn", "1.0");
    EXPECT_EQ(s.ConnectTimeout, c.connect) << c.ini;
    EXPECT_EQ(s.ReadWriteTimeout, c.rw) << c.ini;
  }
  // Later tests in the same process would otherwise run with the last case's timeouts. The loop
  // uses EXPECT, not ASSERT, so a failed comparison still reaches this line.
  config::SetLoadedConfig(config::Config());
}

// The server would accept an empty request, as zero acknowledgements match zero files. Only the
// absent status and the connection count show that the sender did not even connect.
TEST(SenderItems, NoItemsSendNothing) {
  auto srv = Serve([](const Received&) { return Reply::Status(0, 0); });
  TCPSender s(With({srv->Address()}));
  auto r = s.SyncItems(Tid(), {});
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_value());
  EXPECT_EQ(srv->Connections(), 0);
}

TEST(SenderItems, RequestCarriesIdentityAndOneFilePerItemAndAcksComeBack) {
  auto srv = Serve([](const Received& r) {
    message6::Response resp;
    resp.StatusInfo = message6::StatusInfo{.StatusCode = 1, .Notice = "note"};
    for (std::size_t i = 0; i < r.Request.Files.size(); ++i) {
      // Status and body differ per file, so an acknowledgement handed to the wrong item shows up
      // below, where item `i` must hold status `i`.
      resp.AckFiles.push_back({.Status = static_cast<std::uint8_t>(i), .Body = {static_cast<std::uint8_t>(0x10 + i)}});
    }
    return Reply::Of(resp);
  });
  TCPSender s(With({srv->Address()}));
  ReceiptSyncItem credit = ReceiptItem(2, db::EncryptedFullReceiptFile{.File = {1, 2, 3, 4, 5, 6, 7, 8}, .Version = 20});
  ReceiptSyncItem purchase = ReceiptItem(0, db::EncryptedFullReceiptFile{.File = {9}, .Version = 20});
  ReceiptSyncItem advance = ReceiptItem(1, db::EncryptedFullReceiptFile{.File = {9}, .Version = 20});
  // Receipt type 9 is none of 0, 1 and 2, so it goes out as file type 3. The stored version 0x114
  // (276) does not fit the one-byte version of a request file; the low byte 0x14 (20) is what
  // arrives.
  ReceiptSyncItem odd = ReceiptItem(9, db::EncryptedFullReceiptFile{.File = {9}, .Version = 0x114});
  // Same receipt type as `credit` but without a body: the missing body decides first, so this
  // becomes type 3, version 2 and not type 5.
  ReceiptSyncItem drive = ReceiptItem(2, std::nullopt);
  ZReportSyncItem z;
  z.File.File = {0xA4, 0x00};
  // The array only borrows the items, which live to the end of the test. Its order is the order of
  // the files in the request, of the acknowledgements and of the rows in `want`.
  SyncItem* items[] = {&credit, &purchase, &advance, &odd, &drive, &z};
  auto r = s.SyncItems(Tid(), items);
  ASSERT_TRUE(r) << errors::Detailed(r.error());
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->StatusCode, 1);
  EXPECT_EQ((*r)->Notice, "note");
  for (std::size_t i = 0; i < 6; ++i) {
    ASSERT_NE(items[i]->GetAckFile(), nullptr);
    EXPECT_EQ(items[i]->GetAckFile()->Status, i);
  }

  const auto got = srv->Requests();
  ASSERT_EQ(got.size(), 1u);
  ASSERT_TRUE(got[0].Decoded);
  // One 0x8F for each of the six items. The 0x81 is absent from the tag lists of the sync state
  // and refund check requests further down.
  EXPECT_EQ(Tags(got[0]), (std::vector<std::uint8_t>{0x01, 0x02, 0x81, 0x8F, 0x8F, 0x8F, 0x8F, 0x8F, 0x8F}));
  const auto& req = got[0].Request;
  EXPECT_EQ(req.TerminalID, Tid());
  ASSERT_TRUE(req.SenderInfo);
  EXPECT_EQ(req.SenderInfo->SN, "sn1");
  struct Want {
    std::uint8_t type, version;
    bool body;
  } want[] = {{5, 20, true}, {1, 20, true}, {4, 20, true}, {3, 0x14, true}, {3, 2, false}, {2, 2, false}};
  ASSERT_EQ(req.Files.size(), 6u);
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(req.Files[i].Type, want[i].type) << i;
    EXPECT_EQ(req.Files[i].Version, want[i].version) << i;
    EXPECT_EQ(!req.Files[i].Body.empty(), want[i].body) << i;
  }
  EXPECT_EQ(req.Files[0].Header, credit.Header.File);
  EXPECT_EQ(req.Files[0].Body, credit.Body->File);
  EXPECT_EQ(req.Files[5].Header, z.File.File);
}

TEST(SenderItems, OtherStatusCodesComeBackWithoutTouchingItems) {
  auto srv = Serve([](const Received&) { return Reply::Status(2, 1); });
  TCPSender s(With({srv->Address()}));
  ReceiptSyncItem item = ReceiptItem(0, std::nullopt);
  SyncItem* items[] = {&item};
  auto r = s.SyncItems(Tid(), items);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->StatusCode, 2);
  EXPECT_EQ(item.GetAckFile(), nullptr);
}

// A well-formed answer ends the walk over the servers whatever its code; its acknowledgements
// are counted (and handed to the items) only when the files were taken, codes 0 and 1.
TEST(SenderItems, AnAnswerEndsTheWalkAndAcksCountOnlyForTakenFiles) {
  // 13 codes with and without an acknowledgement make 26 runs. In just two of them, codes 0 and 1
  // without one, may the second server be reached.
  for (int code : {0, 1, 2, 3, 10, 11, 100, 101, 102, 103, 104, 105, 222}) {
    for (bool acks : {false, true}) {
      SCOPED_TRACE(format::Sprintf("code %v, acks %v", code, acks));
      auto first = Serve([&](const Received&) {
        message6::Response r;
        r.StatusInfo = message6::StatusInfo{.StatusCode = static_cast<std::uint8_t>(code)};
        if (acks) r.AckFiles.push_back({.Status = 0, .Body = {0x42}});
        return Reply::Of(r);
      });
      // Acknowledgement status 7 marks this server: the first one sends 0, so the item's status
      // tells whose answer it got.
      auto second = Serve([](const Received&) { return Reply::Status(0, 1, 7); });
      TCPSender s(With({first->Address(), second->Address()}));
      ReceiptSyncItem item = ReceiptItem(0, std::nullopt);
      SyncItem* items[] = {&item};
      auto r = s.SyncItems(Tid(), items);
      ASSERT_TRUE(r) << errors::Detailed(r.error());
      ASSERT_TRUE(r->has_value());
      const bool taken = code == 0 || code == 1;
      if (taken && !acks) {
        // A taken request without its acknowledgements is a malformed answer: next server.
        ASSERT_EQ(s.Errors.size(), 1u);
        EXPECT_EQ(s.Errors[0].Text(), "request files count 1 is not equal response files count 0");
        EXPECT_EQ(second->Connections(), 1);
        ASSERT_NE(item.GetAckFile(), nullptr);
        EXPECT_EQ(item.GetAckFile()->Status, 7);
        // The status returned here is the second server's 0 and not `code`, and one failure is
        // recorded, so the checks below do not hold for this case.
        continue;
      }
      EXPECT_TRUE(s.Errors.empty());
      EXPECT_EQ(second->Connections(), 0);
      EXPECT_EQ((*r)->StatusCode, code);
      EXPECT_EQ(item.GetAckFile() != nullptr, taken);
    }
  }
}

TEST(SenderState, ChallengeGoesOutAndFirstAckBodyComesBack) {
  auto srv = Serve([](const Received& r) {
    message6::Response resp;
    resp.StatusInfo = message6::StatusInfo{};
    // The challenge is sent back as the acknowledgement body, so the single comparison below
    // covers the hex decoding, the way out and the way back.
    resp.AckFiles.push_back({.Status = 0, .Body = r.Request.Files.at(0).Header});
    return Reply::Of(resp);
  });
  TCPSender s(With({srv->Address()}));
  auto r = s.SyncState(Tid(), "00112233AABBccdd");
  ASSERT_TRUE(r) << errors::Detailed(r.error());
  EXPECT_EQ(*r, (Bytes{0x00, 0x11, 0x22, 0x33, 0xAA, 0xBB, 0xCC, 0xDD}));
  const auto got = srv->Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(Tags(got[0]), (std::vector<std::uint8_t>{0x01, 0x02, 0x8F}));
  EXPECT_EQ(got[0].Request.Files[0].Type, 201);
  EXPECT_EQ(got[0].Request.Files[0].Version, 1);

  // The length is even and only the digit `g` is wrong. The request count staying at 1 shows that
  // decoding comes before any sending.
  auto bad = s.SyncState(Tid(), "0g");
  ASSERT_FALSE(bad);
  EXPECT_EQ(srv->Requests().size(), 1u);
}

TEST(SenderCheck, HeaderIsSequenceTimeAndSignAndAnswerFollowsAckStatus) {
  // The handler runs on another thread while this one is blocked in `Check`, hence the atomic.
  std::atomic<std::uint8_t> ackStatus{0};
  auto srv = Serve([&](const Received&) { return Reply::Status(1, 1, ackStatus.load()); });
  TCPSender s(With({srv->Address()}));
  const bcd::BCD8 seq = bcd::NewBCD8fromLong(42);
  const bcd::PackedTime t = {0x20, 0x25, 0x03, 0x05, 0x54, 0x09, 0x00, 0x52};
  const std::array<std::uint8_t, 6> sign = {0x12, 0x34, 0x56, 0x78, 0x90, 0x12};
  auto yes = s.Check(Tid(), seq, t, sign);
  ASSERT_TRUE(yes) << errors::Detailed(yes.error());
  EXPECT_TRUE(*yes);
  // The request as a whole is still taken (code 1); only the file's own status changes. For a
  // refund check that is the answer "no", not an error as it is for `SyncState`.
  ackStatus = 1;
  auto no = s.Check(Tid(), seq, t, sign);
  ASSERT_TRUE(no) << errors::Detailed(no.error());
  EXPECT_FALSE(*no);
  const auto got = srv->Requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(Tags(got[0]), (std::vector<std::uint8_t>{0x01, 0x02, 0x8F}));
  const auto& f = got[0].Request.Files[0];
  EXPECT_EQ(f.Type, 200);
  EXPECT_EQ(f.Version, 1);
  // Eight bytes of sequence, eight of time and six of fiscal sign make the 22 bytes of the header,
  // with nothing between them.
  Bytes want(seq.begin(), seq.end());
  want.insert(want.end(), t.begin(), t.end());
  want.insert(want.end(), sign.begin(), sign.end());
  EXPECT_EQ(f.Header, want);
}

TEST(SenderStatus, StateAndCheckTurnCodesIntoErrors) {
  struct Case {
    Reply reply;
    std::string want;
  } cases[] = {
      {[] {
         auto r = Reply::Status(10, 1);
         r.Response.StatusInfo->ReasonCode = 1;
         r.Response.StatusInfo->Notice = "locked";
         return r;
       }(),
       "Fiscal drive AB123456789012 is not active, notice: locked, reasonCode: 1"},
      {Reply::Status(11, 1), "Fiscal drive AB123456789012 is not found"},
      {Reply::Status(3, 1), "try later"},
      {Reply::Status(105, 1), "try later"},
  };
  for (auto& c : cases) {
    // The status alone, as the operator refuses a request, and with a stray acknowledgement.
    for (bool ack : {false, true}) {
      // A copy for each pass, so the acknowledgement added below does not stay in the case.
      Reply reply = c.reply;
      if (ack) reply.Response.AckFiles.push_back({.Status = 0});
      auto srv = Serve([&](const Received&) { return reply; });
      TCPSender s(With({srv->Address()}));
      auto st = s.SyncState(Tid(), "0011223344556677");
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), c.want);
      auto ch = s.Check(Tid(), {}, {}, {});
      ASSERT_FALSE(ch);
      EXPECT_EQ(ch.error().Text(), c.want);
      // A refusal by status code is still a well-formed answer. The error is made after the walk
      // has ended, so no attempt is recorded as failed.
      EXPECT_TRUE(s.Errors.empty());
    }
  }
  // A refused sync acknowledgement is "try later" too; a refused check is a plain no.
  auto srv = Serve([](const Received&) { return Reply::Status(0, 1, 3); });
  TCPSender s(With({srv->Address()}));
  auto st = s.SyncState(Tid(), "0011223344556677");
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), ErrTryLater));
}

TEST(SenderServers, FailedServerMovesOnAndTheAnsweringOneIsTriedFirstNextTime) {
  auto good = Serve([](const Received&) { return Reply::Status(0, 1); });
  const std::string refusing = RefusingAddress();
  TCPSender s(With({refusing, good->Address(), RefusingAddress()}));
  auto r = s.Check(Tid(), {}, {}, {});
  ASSERT_TRUE(r) << errors::Detailed(r.error());
  ASSERT_EQ(s.Errors.size(), 1u);
  EXPECT_TRUE(IsNetwork(s.Errors[0]));
  EXPECT_NE(s.Errors[0].Text().find("dial tcp " + refusing), std::string::npos);
  EXPECT_EQ(s.CurrentServerAddress, good->Address());
  ASSERT_TRUE(s.LastSendReceiveDuration);
  // This call starts at the address that answered. Had the position gone back to the first address
  // or moved on to the third, a refused connection would appear in `Errors`.
  r = s.Check(Tid(), {}, {}, {});
  ASSERT_TRUE(r);
  EXPECT_TRUE(s.Errors.empty());
  EXPECT_EQ(good->Connections(), 2);
}

TEST(SenderServers, WhenAllFailTheFailuresChainInOrderAndTheWalkStartsAgainWhereItWas) {
  const std::vector<std::string> addrs = {RefusingAddress(), RefusingAddress(), RefusingAddress()};
  TCPSender s(With(addrs));
  auto r = s.Check(Tid(), {}, {}, {});
  ASSERT_FALSE(r);
  EXPECT_FALSE(s.CurrentServerAddress.has_value());
  ASSERT_EQ(s.Errors.size(), 3u);
  // The returned error is the first failure itself, and its text covers that one alone. The later
  // failures are reached through `Next`, one link per address in the order tried.
  const errors::Error& e = r.error();
  EXPECT_EQ(e.Text(), s.Errors[0].Text());
  EXPECT_NE(e.Text().find(addrs[0]), std::string::npos);
  ASSERT_NE(e->Next, nullptr);
  EXPECT_NE(e->Next->Error().find(addrs[1]), std::string::npos);
  ASSERT_NE(e->Next->Next, nullptr);
  EXPECT_NE(e->Next->Next->Error().find(addrs[2]), std::string::npos);
  EXPECT_TRUE(IsNetwork(e));
  // Next time the first address is tried first again.
  r = s.Check(Tid(), {}, {}, {});
  ASSERT_FALSE(r);
  // Three failures move the position from 0 over 1 and 2 back to 0, so the head of the new chain
  // names the first address again.
  EXPECT_NE(r.error().Text().find(addrs[0]), std::string::npos);
}

TEST(SenderServers, MalformedAnswersCountAsThatServersFailure) {
  // One acknowledgement matches the one file of a check, so the missing status is the only thing
  // wrong with this answer.
  message6::Response noStatus;
  noStatus.AckFiles.push_back({});
  // In the "not tlv" case the value is tag 0x01 and length 5 with nothing behind them. The five
  // bytes would fill offsets 2 to 6 of a buffer of length 2, hence "offset 6" in the text.
  struct Case {
    std::string name;
    Reply reply;
    std::string want;
  } cases[] = {
      {"version 5", [] { auto r = Reply::Status(0, 1); r.Version = 5; return r; }(), "unsupported version"},
      {"request tag", [] { auto r = Reply::Status(0, 1); r.Tag = 0x8A; return r; }(), "bad response tlv tag 8a read"},
      {"no status", Reply::Of(noStatus), "bad message tlv syntax"},
      {"two acks", Reply::Status(0, 2), "request files count 1 is not equal response files count 2"},
      {"bad crc", Reply::RawBytes({0x06, 0x8B, 0x00, 0, 0, 0, 0}), "bad message crc32"},
      {"hang-up", Reply::HangUp(), "EOF"},
      {"not tlv", Reply::RawBytes(Frame(0x8B, {0x01, 0x05})), "buf offset 6 is out of buf length 2 on level 0"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bad = Serve([&](const Received&) { return c.reply; });
    auto good = Serve([](const Received&) { return Reply::Status(0, 1); });
    TCPSender s(With({bad->Address(), good->Address()}));
    auto r = s.Check(Tid(), {}, {}, {});
    ASSERT_TRUE(r) << errors::Detailed(r.error());
    ASSERT_EQ(s.Errors.size(), 1u);
    if (!c.want.empty()) {
      EXPECT_EQ(s.Errors[0].Text(), c.want);
    }
    EXPECT_EQ(good->Connections(), 1);
  }
}

TEST(SenderDeadlines, SilentServerCostsOneReadWriteTimeout) {
  auto silent = Serve([](const Received&) { return Reply::Silence(); });
  auto good = Serve([](const Received&) { return Reply::Status(0, 1); });
  TCPSender s(With({silent->Address(), good->Address()}, std::chrono::milliseconds(300)));
  const auto start = std::chrono::steady_clock::now();
  auto r = s.Check(Tid(), {}, {}, {});
  ASSERT_TRUE(r) << errors::Detailed(r.error());
  // Only a lower bound is checked; an upper one would depend on how busy the machine is.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  ASSERT_EQ(s.Errors.size(), 1u);
  std::shared_ptr<const netio::IOError> io;
  ASSERT_TRUE(errors::As(s.Errors[0], io));
  EXPECT_TRUE(io->Timeout());
  EXPECT_NE(errors::Detailed(s.Errors[0]).find("failed to read from " + silent->Address()), std::string::npos);
}

TEST(SenderDeadlines, ConnectionThatIsNeverAcceptedCostsOneConnectTimeout) {
  // A listener with a full backlog that never accepts: further handshakes go unanswered.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so the bind asks for port 0 and the system picks one. `getsockname` then writes the
  // chosen port back into `a`, which the fillers and the address text use.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 0), 0);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string address = format::Sprintf("127.0.0.1:%v", ntohs(a.sin_port));
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    // Non-blocking, because a connect that no longer fits the backlog would hold up the test
    // itself. The results are ignored: it does not matter which of the four got a place.
    const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // The sockets stay open until the check is over, since they are what keeps the backlog full.
    fillers.push_back(c);
  }
  Settings set = With({address});
  set.ConnectTimeout = std::chrono::milliseconds(300);
  TCPSender s(set);
  auto r = s.Check(Tid(), {}, {}, {});
  ASSERT_FALSE(r);
  std::shared_ptr<const netio::IOError> io;
  ASSERT_TRUE(errors::As(r.error(), io));
  EXPECT_TRUE(io->Timeout()) << r.error().Text();
  // The whole text is compared to show that the timeout struck while connecting; a timeout while
  // reading would name the read instead.
  EXPECT_EQ(r.error().Text(), "dial tcp " + address + ": i/o timeout");
  for (int c : fillers) ::close(c);
  ::close(fd);
}

TEST(SenderLock, SecondCallOnABusySenderIsRefusedAtOnceTheOtherSenderProceeds) {
  std::promise<void> arrived, release;
  auto releaseFuture = release.get_future().share();
  auto slow = Serve([&](const Received&) {
    // Tells the test that the request has arrived, so the busy sender surely holds its lock. A
    // promise can be set only once, so this server must get exactly one request.
    arrived.set_value();
    releaseFuture.wait();
    return Reply::Status(0, 1);
  });
  auto fast = Serve([](const Received&) { return Reply::Status(0, 1); });
  TCPSender busy(With({slow->Address()}));
  TCPSender other(With({fast->Address()}));
  // `std::launch::async` is essential: a deferred call would start only at `first.get()`, and the
  // wait on the next line would never end.
  auto first = std::async(std::launch::async, [&] { return busy.Check(Tid(), {}, {}, {}); });
  arrived.get_future().wait();
  // "00" is valid hex, so the refusal can only come from the lock.
  auto second = busy.SyncState(Tid(), "00");
  ASSERT_FALSE(second);
  EXPECT_TRUE(errors::Is(second.error(), ErrSyncInProgress));
  auto third = other.Check(Tid(), {}, {}, {});
  EXPECT_TRUE(third && *third);
  // Has to come before `first.get()`; otherwise the handler would keep waiting and the first check
  // would run into its read timeout.
  release.set_value();
  auto r = first.get();
  EXPECT_TRUE(r && *r);
}

}  // namespace
}  // namespace quorvel::sender
