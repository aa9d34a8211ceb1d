// The drive, Z-report and POS handlers over real HTTP on loopback, the drive reached through
// the terminal layer's card relay client (fake_drive_test.h), and the status mapping of error
// replies.
#include <future>
#include <string>
#include <vector>

#include <set>

#include "orvane/common/lib/netio/fd_stream.h"
#include "quorvel/docs/docs.h"
#include "quorvel/rest/fake_drive_test.h"
#include "quorvel/rest/service_test.h"

namespace quorvel::rest {
namespace {

using testing::Bytes;
using testing::Cat;
using testing::FakeDrive;
using testing::Hex;
using testing::TestService;
using testing::TLV;
using Json = nlohmann::ordered_json;

// The one drive these tests talk to, as the 36 hex digits of its 18-byte factory id. It goes into
// each route path that names the drive and is also what List is expected to answer as FactoryID,
// so it has to stay in the lower-case form the service writes.
const std::string kID = testing::kFactoryID;

// Makes a new client for each call, so the lock test can post from two threads without the
// requests sharing a connection. The result is false when no reply arrived at all, whatever the
// status would have been; callers check it before they dereference it.
httplib::Result Post(TestService& s, const std::string& path, const httplib::Params& form = {},
                     const httplib::Headers& headers = {}) {
  auto c = s.Client();
  return c.Post(path, headers, form);
}

// Needs a result that holds a reply. A body that is not JSON makes the parser throw, which fails
// the running test.
Json Body(const httplib::Result& r) { return Json::parse(r->body); }

// The detail line a failed handler added last.
std::string LastDetail(const Json& error) { return error["CallLog"].back()["Message"]; }

// Stands in for the exchange with the operator. SyncState runs on a service thread while the test
// thread changes `failure` between requests, so both take `mu`. `answer` is set before the service
// starts, and the `got_` fields are read once the reply is back.
class FakeSender : public sender::Sender {
 public:
  errors::Result<bool> Check(const codec::TerminalID&, const ::orvane::common::lib::bcd::BCD8&,
                             const ::orvane::common::lib::bcd::PackedTime&, const std::array<std::uint8_t, 6>&) override {
    return false;
  }
  // Like Check, a fixed answer: the tests here only steer the state exchange.
  errors::Result<std::optional<::orvane::gw::message::message6::StatusInfo>> SyncItems(
      const codec::TerminalID&, std::span<sender::SyncItem* const>) override {
    return std::nullopt;
  }
  // Notes its arguments before it looks at `failure`, so they are recorded on a failed exchange
  // too. Without a failure it returns `answer` unchanged, and the handler is expected to pass
  // exactly those bytes to the drive.
  errors::Result<Bytes> SyncState(const codec::TerminalID& terminal_id, std::string_view challenge_hex) override {
    std::lock_guard l(mu);
    got_terminal = terminal_id.String();
    got_challenge = std::string(challenge_hex);
    if (!failure.IsNil()) {
      // A separate record for this call. `failure` stays set until a test replaces it, so lines
      // added to the returned error on its way to the reply must not pile up in the stored one.
      auto info = std::make_shared<errors::ErrorInfo>(*failure.Info());
      return errors::Error(info);
    }
    return answer;
  }
  std::mutex mu;
  Bytes answer;
  errors::Error failure;
  std::string got_terminal, got_challenge;
};

// A drive stays in the list when part of its data cannot be had: an ATR missing from the known
// table empties the Description, a failed applet selection empties AppletVersion, and the answer
// is still 200 with the factory id.
TEST(RestDriveHandlers, ListShowsEachDrive) {
  struct Case {
    const char* name;
    std::function<void(FakeDrive&)> setup;
    std::string description;
    std::string version;
  };
  const std::vector<Case> cases = {
      {"known drive", [](FakeDrive&) {}, terminal::KnownATRs.front().Name, "0401"},
      {"unknown ATR", [](FakeDrive& d) { d.SetATR(Hex("3B0102")); }, "", "0401"},
      {"applet not selectable",
       [](FakeDrive& d) {
         // Matches the SELECT of the applet by its AID, whose length byte 0E means 14 bytes. 6A82
         // is the card's "not found" status word. The other standard replies stay in force, so
         // only the version is lost.
         d.On(Cat({Hex("00A404000E"), Bytes(terminal::AppletAID.begin(), terminal::AppletAID.end())}), Hex("6A82"));
       },
       terminal::KnownATRs.front().Name, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeDrive drive;
    drive.Standard();
    // Runs after Standard() so that the case replaces one of the standard replies, and before the
    // service can send a command.
    tc.setup(drive);
    TestService s(drive.Address());
    s.Start();
    auto c = s.Client();
    auto r = c.Post("/FiscalDrive/List", "", "application/json");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    const Json list = Body(r);
    ASSERT_EQ(list.size(), 1u);
    // Wrapping one side in std::string makes this compare the text; two `const char*` would
    // compare addresses.
    const auto atr = tc.name == std::string("unknown ATR") ? std::string("3b0102") : terminal::KnownATRs.front().ATR.String();
    // The JSON type keeps insertion order, so comparing the dumped text checks the order of the
    // members along with their values.
    EXPECT_EQ(list[0].dump(), Json({{"ReaderName", drive.Address()},
                                    {"ATR", atr},
                                    {"Description", tc.description},
                                    {"FactoryID", kID},
                                    {"AppletVersion", tc.version}})
                                  .dump());
  }
}

TEST(RestDriveHandlers, ListWithoutDriveFails) {
  // The failed connection is reported as a smart card error rather than as a socket error, so the
  // reply is the default 500 and not the 503 of a network failure.
  TestService s("127.0.0.1:1");  // nothing listens there
  s.Start();
  auto c = s.Client();
  auto r = c.Post("/FiscalDrive/List", "", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  const Json e = Body(r);
  EXPECT_EQ(e["Reason"], "SCARD_W_UNRESPONSIVE_CARD");
  // A line with a Function comes from the error's own call trace, while a handler's detail line
  // has none. A missing CallLog counts as an empty one.
  for (const auto& line : e.value("CallLog", Json::array())) {
    EXPECT_TRUE(line.contains("Function")) << "List adds no detail line: " << line.dump();
  }
}

TEST(RestDriveHandlers, InfoAnswersTheDrivesState) {
  FakeDrive drive;
  drive.Standard();
  TestService s(drive.Address());
  s.Start();
  auto r = Post(s, "/FiscalDrive/Info/" + kID);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  // Locked, mode 1, every member the drive gave in order; Patch (not given) left out.
  const Json want = {{"AppletVersion", "0401"},
                     {"CPLC", rest::Hex(testing::kCPLC)},
                     {"TerminalID", "ZZ000000000042"},
                     {"SyncChallenge", "0102030405060708"},
                     {"Locked", true},
                     {"JCREVersion", "0304"},
                     {"Mode", 1},
                     {"POSLocked", false},
                     {"POSAuth", false},
                     {"MemoryInfo", {{"AvailablePersistentMemory", 32767}, {"AvailableResetMemory", 256}, {"AvailableDeselectMemory", 128}}}};
  EXPECT_EQ(Body(r).dump(), want.dump());
  // The last byte of the command is the length of the tag list, here 00. The service does not fill
  // in a default list of its own; the drive chooses what to return.
  EXPECT_TRUE(drive.Got(Hex("0000010000"))) << "no Tags: an empty tag list";
  // The transaction selected the applet, probed it and deselected it.
  const auto got = drive.Received();
  // Guards the back() below against an empty list. The last command is a SELECT with a zero-length
  // AID, which has to follow all other work on the drive.
  ASSERT_GE(got.size(), 5u);
  EXPECT_EQ(got.back(), Hex("00A4040000"));
}

TEST(RestDriveHandlers, TagsAreParsedAndPassed) {
  FakeDrive drive;
  drive.Standard();
  TestService s(drive.Address());
  s.Start();
  struct Case {
    std::string tags;
    int status;
    Bytes command;       // what the drive must receive
    std::string detail;  // or the detail of the refusal
  };
  // Builds "1,2,...,9,0,1,..." with 40 entries. The service keeps the first 32, so the command
  // carries length 20 hex and the bytes 01 02 ... 09 00 01 02; single digits are valid hex
  // numbers.
  std::string forty;
  for (int i = 1; i <= 40; ++i) forty += (i > 1 ? "," : "") + std::to_string(i % 10);
  Bytes first32;
  for (int i = 1; i <= 32; ++i) first32.push_back(static_cast<std::uint8_t>(i % 10));
  // Entries are hex without a prefix and must fit in 8 bits: "1,,3" gives the two bytes 01 03,
  // "100" is 256 and too large, "0x1" is not a number. The position in the detail counts from 0,
  // so the bad entry of "1,1g" is #1. A 500 row got as far as the drive, and what matters there is
  // the command; a 400 row was refused while reading the input.
  const std::vector<Case> cases = {
      {"1,,3", 500, Hex("0000010002 0103"), ""},  // the drive answers 6D00 to unlisted tags
      {"0a,80", 500, Hex("0000010002 0A80"), ""},
      {forty, 500, Cat({Hex("0000010020"), first32}), ""},
      {"1,1g", 400, {}, "tag #1 [1g] is not int"},
      {"100", 400, {}, "tag #0 [100] is not int"},
      {"0x1", 400, {}, "tag #0 [0x1] is not int"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.tags);
    auto r = Post(s, "/FiscalDrive/Info/" + kID, {{"Tags", tc.tags}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, tc.status) << r->body;
    // All rows share one drive and its record of commands. The expected commands differ from each
    // other, so an earlier row cannot satisfy a later one.
    if (!tc.command.empty()) {
      EXPECT_TRUE(drive.Got(tc.command));
    }
    if (!tc.detail.empty()) {
      const Json e = Body(r);
      EXPECT_EQ(e["Type"], "*rest.NumError");
      EXPECT_EQ(e["CallLog"].size(), 1u);
      EXPECT_EQ(LastDetail(e), tc.detail);
    }
  }
  // A value in the query counts too; the body's wins.
  auto c = s.Client();
  // The query asks for tag 01 and the body for tag 03. A single member in the answer shows that
  // the two lists were not merged and that the body's was used.
  auto r = c.Post("/FiscalDrive/FiscalMemory/Info/" + kID + "?Tags=01", "Tags=03", "application/x-www-form-urlencoded");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "{\"LastOperationTime\":\"2025-03-05 09:00:52\"}\n");
}

TEST(RestDriveHandlers, FiscalMemoryInfoLeavesOutWhatTheDriveDidNotGive) {
  FakeDrive drive;
  drive.Standard();
  TestService s(drive.Address());
  s.Start();
  auto r = Post(s, "/FiscalDrive/FiscalMemory/Info/" + kID);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  // Members are written only for values the drive returned. ReceiptCurrentIndex is signed, hence
  // -1. The spelling CashAccomulator is part of the answer clients receive, so changing it on
  // either side breaks this comparison.
  const Json want = {{"TerminalID", "ZZ000000000042"},
                     {"ReceiptSeq", 5},
                     {"LastOperationTime", "2025-03-05 09:00:52"},
                     {"ZReportsCount", 1},
                     {"ZReportsCapacity", 32},
                     {"ReceiptCurrentIndex", -1},
                     {"CashAccomulator", {{"Sale", 150000}, {"Refund", 2500}}}};
  EXPECT_EQ(Body(r).dump(), want.dump());
}

TEST(RestDriveHandlers, ReceiptInfo) {
  FakeDrive drive;
  drive.Standard();
  TestService s(drive.Address());
  s.Start();
  // Index 0 is a valid receipt, not a missing value; six tags are asked for and six members come
  // back.
  auto r = Post(s, "/FiscalDrive/Receipt/Info/" + kID, {{"Index", "0"}, {"Tags", "01,02,03,04,05,06"}});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  const Json want = {{"TerminalID", "ZZ000000000042"}, {"ReceiptSeq", 5},          {"Time", "2025-03-06 09:15:00"},
                     {"FiscalSign", "123456789012"},   {"ReceiptType", "Unknown"}, {"OperationType", "Refund"}};
  EXPECT_EQ(Body(r).dump(), want.dump());
  // Index is a signed 16-bit decimal, so 40000 is over the limit of 32767. The empty text fails
  // like any other non-number, which is also why leaving the field out is refused.
  for (const char* bad : {"", "40000", "x", "1.5"}) {
    SCOPED_TRACE(bad);
    auto e = Post(s, "/FiscalDrive/Receipt/Info/" + kID, {{"Index", bad}});
    ASSERT_TRUE(e);
    EXPECT_EQ(e->status, 400);
    EXPECT_EQ(LastDetail(Body(e)), "invalid Index field value");
  }
  auto none = Post(s, "/FiscalDrive/Receipt/Info/" + kID);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 400) << "a missing Index is refused";
  // A time far beyond the clock's nanosecond range is still written as the drive gave it.
  drive.On(Hex("0005000100"), Cat({TLV(0xA3, TLV(0x03, Hex("9999 1231 5423 5959"))), testing::kOK}));
  auto far = Post(s, "/FiscalDrive/Receipt/Info/" + kID, {{"Index", "1"}});
  ASSERT_TRUE(far);
  EXPECT_EQ(far->body, "{\"Time\":\"9999-12-31 23:59:59\"}\n");
}

TEST(RestZReportHandlers, InfoAndUnacknowledgedIndexes) {
  FakeDrive drive;
  drive.Standard();
  TestService s(drive.Address());
  s.Start();
  auto r = Post(s, "/FiscalDrive/ZReport/Info/" + kID, {{"Index", "0"}});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  // Zero totals are values the drive gave, so they appear, unlike members it left out. The numbers
  // agree with each other: receipts 3 to 5 are the 3 sales.
  const Json want = {{"TerminalID", "ZZ000000000042"},
                     {"OpenTime", "2025-03-06 08:00:00"},
                     {"TotalSaleCount", 3},
                     {"TotalRefundCount", 0},
                     {"TotalCash", {{"Sale", 300}, {"Refund", 0}}},
                     {"FirstReceiptSeq", 3},
                     {"LastReceiptSeq", 5}};
  EXPECT_EQ(Body(r).dump(), want.dump());

  auto idx = Post(s, "/FiscalDrive/ZReport/UnackowledgedIndexes/" + kID);
  ASSERT_TRUE(idx);
  EXPECT_EQ(idx->body, "[1,2]\n");
  // Replaces the standard reply for this command with data 0000 and the success status 9000. With
  // nothing unacknowledged the answer must be an empty array with status 200, not null and not an
  // error.
  drive.On("00000300", "0000 9000");
  idx = Post(s, "/FiscalDrive/ZReport/UnackowledgedIndexes/" + kID);
  ASSERT_TRUE(idx);
  EXPECT_EQ(idx->status, 200);
  EXPECT_EQ(idx->body, "[]\n");
}

// Follows one drive through a plain open, a close with a refused digest, the same close with an
// accepted one, and then bad inputs. Replies and recorded commands carry over from step to step,
// so the order of the steps matters.
TEST(RestZReportHandlers, OpenAndCloseWithPOSAuthentication) {
  FakeDrive drive;
  drive.Standard();
  // Five header bytes, the last being the length 08, then the time 2025-03-06 10:00:00 in packed
  // decimal with a byte 54 between day and hour. Open and close differ only in the third byte.
  const Bytes open = Hex("0003000008 2025030654100000");
  const Bytes close = Hex("0003010008 2025030654100000");
  // 64 hex digits in the header become 32 bytes of AA, which is the length 20 hex in the command
  // below.
  const std::string digest(64, 'a');
  const Bytes auth = Cat({Hex("000C020020"), Bytes(32, 0xAA)});
  drive.On(open, testing::kOK);
  drive.On(close, testing::kOK);
  drive.On(auth, Hex("9093"));  // POS_AUTH_FAIL
  TestService s(drive.Address());
  s.Start();

  auto r = Post(s, "/FiscalDrive/ZReport/Open/" + kID, {{"DateTime", "2025-03-06 10:00:00"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(r->body, "\"OK\"\n");
  EXPECT_TRUE(drive.Got(open));
  EXPECT_FALSE(drive.Got(auth)) << "no header: no POS authentication";

  // A digest the drive refuses stops the request before the close command.
  r = Post(s, "/FiscalDrive/ZReport/Close/" + kID, {{"DateTime", "2025-03-06 10:00:00"}}, {{"X-POS-Auth", digest}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  // The status word's text does not end with NOT_FOUND, so the failure falls through to 500.
  EXPECT_EQ(Body(r)["Reason"], "9093 - POS_AUTH_FAIL");
  EXPECT_EQ(LastDetail(Body(r)), "failed to execute command");
  EXPECT_TRUE(drive.Got(auth));
  // The close command has a success reply scripted, so its absence shows that the handler stopped
  // after the refused authentication.
  EXPECT_FALSE(drive.Got(close));

  // From here on the same digest is accepted; the new reply replaces the refusal.
  drive.On(auth, testing::kOK);
  r = Post(s, "/FiscalDrive/ZReport/Close/" + kID, {{"DateTime", "2025-03-06 10:00:00"}}, {{"X-POS-Auth", digest}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  const auto got = drive.Received();
  const auto a = std::find(got.begin(), got.end(), auth);
  const auto c = std::find(got.begin(), got.end(), close);
  ASSERT_NE(c, got.end());
  EXPECT_LT(a, c) << "authentication right before the guarded command";

  // "now" is the host's clock; other spellings and empty texts are refused (500).
  r = Post(s, "/FiscalDrive/ZReport/Open/" + kID, {{"DateTime", "now"}});
  ASSERT_TRUE(r);
  // The exact time cannot be known beforehand, so no reply is scripted for it and the status is
  // not checked. The proof is an open command of 13 bytes, 5 of header and 8 of time, that differs
  // from the fixed one sent earlier.
  bool sent_now = false;
  for (const auto& cmd : drive.Received()) {
    sent_now |= cmd.size() == 13 && std::equal(open.begin(), open.begin() + 5, cmd.begin()) && cmd != open;
  }
  EXPECT_TRUE(sent_now);
  // "now" is case-sensitive, a day such as 30 February must exist, the separator is a space, and
  // 4050 lies beyond what the clock can hold. These failures have no status of their own and end
  // as 500, whereas a bad Index gives 400.
  for (const char* bad : {"NOW", "", "2025-13-01 10:00:00", "2025-02-30 10:00:00", "2025-03-06T10:00:00",
                          "4050-03-06 10:00:00"}) {
    SCOPED_TRACE(bad);
    r = Post(s, "/FiscalDrive/ZReport/Open/" + kID, {{"DateTime", bad}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
    EXPECT_EQ(LastDetail(Body(r)), "invalid DateTime field value");
  }
  // Two ways to be bad hex: "abc" has only hex digits but an odd count, which is a plain error and
  // gives 500; "zz" has an invalid character, whose error type maps to 400.
  for (const auto& [header, status] : std::vector<std::pair<std::string, int>>{{"abc", 500}, {"zz", 400}}) {
    r = Post(s, "/FiscalDrive/ZReport/Open/" + kID, {{"DateTime", "now"}}, {{"X-POS-Auth", header}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, status) << header;
    EXPECT_EQ(LastDetail(Body(r)), "invalid X-POS-Auth header value");
    EXPECT_EQ(r->body.find("zz"), std::string::npos) << "the header's text is not echoed";
  }
}

TEST(RestPOSHandlers, LockChallengeAuth) {
  FakeDrive drive;
  drive.Standard();
  // 64 key bytes, matching the length 40 hex in the lock command; the form field carries them as
  // 128 hex digits.
  const Bytes key(64, 0x5C);
  const Bytes lock = Cat({Hex("000C000040"), key});
  drive.On(lock, testing::kOK);
  drive.On(Hex("000C020000"), Hex("9093"));
  TestService s(drive.Address());
  s.Start();

  std::string key_hex;
  for (int i = 0; i < 64; ++i) key_hex += "5c";
  auto r = Post(s, "/POS/Lock/" + kID, {{"SecretKey", key_hex}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_TRUE(drive.Got(lock));

  // The length is even, so the character is what fails. Offsets count from 0, which puts the x at
  // 3. The message gives only the position because the field is a secret.
  r = Post(s, "/POS/Lock/" + kID, {{"SecretKey", "5c5x"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(LastDetail(Body(r)), "invalid SecretKey field value");
  EXPECT_EQ(Body(r)["Reason"], "invalid byte at offset 3");

  r = Post(s, "/POS/Challenge/" + kID);
  ASSERT_TRUE(r);
  // 16 challenge bytes as one JSON string of lower-case hex.
  EXPECT_EQ(r->body, "\"a1a2a3a4a5a6a7a8a9aaabacadaeafb0\"\n");

  // Without the header an empty authentication goes to the drive, which decides.
  r = Post(s, "/POS/Auth/" + kID);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  // A missing header becomes an authentication of length 00. Open and Close skip the command in
  // that case, but here authentication is the whole request.
  EXPECT_TRUE(drive.Got(Hex("000C020000")));
  drive.On(Cat({Hex("000C020020"), Bytes(32, 0x11)}), testing::kOK);
  r = Post(s, "/POS/Auth/" + kID, {}, {{"X-POS-Auth", std::string(64, '1')}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "\"OK\"\n");
}

TEST(RestDriveHandlers, SyncStateExchangesTheChallenge) {
  FakeDrive drive;
  drive.Standard();
  const Bytes record = Bytes(64, 0x77);
  // The drive accepts only the exact 64 bytes the sender returns, so a changed or shortened record
  // would fail the request.
  drive.On(Cat({Hex("0011000040"), record}), testing::kOK);
  auto sender = std::make_shared<FakeSender>();
  sender->answer = record;
  TestService s(drive.Address(), {}, sender);
  s.Start();
  auto r = Post(s, "/FiscalDrive/State/Sync/" + kID);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(sender->got_terminal, "ZZ000000000042");
  // The same value Info shows as SyncChallenge, passed on as hex text.
  EXPECT_EQ(sender->got_challenge, "0102030405060708");
  EXPECT_TRUE(drive.Got(Cat({Hex("0011000040"), record})));
}

// One table over real HTTP: each row makes the service fail one way and checks the status, the
// error body's reason and its last detail line.
TEST(RestErrorReplies, StatusMapping) {
  FakeDrive drive;
  drive.Standard();
  auto sender = std::make_shared<FakeSender>();
  TestService s(drive.Address(), {}, sender);
  s.Start();
  // A well-formed id of 18 bytes that belongs to no drive, so the request passes the input checks
  // and fails when looking for the card.
  const std::string other_id(36, 'f');
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string path;
    httplib::Params form;
    httplib::Headers headers;
    int status;
    std::string reason;
    std::string detail;
  };
  // Returns a closure for a row's `setup`, so the failure is put in place when the row runs and
  // not while the table is built. The error is captured by copy because the argument is gone by
  // then.
  auto set_failure = [&](errors::Error e) {
    return [&, e] {
      std::lock_guard l(sender->mu);
      sender->failure = e;
    };
  };
  // The first three rows need different lengths: 36 characters with a bad last one, 35 for an odd
  // count, and 34 for whole bytes that are one short of 18. Versions 0300 and 0500 lie on either
  // side of the accepted 0400..04FF.
  const std::vector<Case> cases = {
      {"not hex", [] {}, "/FiscalDrive/Info/" + std::string(35, '0') + "z", {}, {}, 400, "invalid byte: U+007A 'z'",
       "invalid FactoryID field value"},
      {"odd length", [] {}, "/FiscalDrive/Info/" + std::string(35, '0'), {}, {}, 500, "odd length hex string",
       "invalid FactoryID field value"},
      {"too short", [] {}, "/FiscalDrive/Info/" + std::string(34, '0'), {}, {}, 500,
       "bad terminal id value size 17, it should be 18", "invalid FactoryID field value"},
      {"bad number", [] {}, "/FiscalDrive/ZReport/Info/" + kID, {{"Index", "1g"}}, {}, 400,
       "strconv.ParseInt: parsing \"1g\": invalid syntax", "invalid Index field value"},
      {"no such drive", [] {}, "/FiscalDrive/Info/" + other_id, {}, {}, 404, "no card found", "failed to execute command"},
      {"status word NOT_FOUND", [] {}, "/FiscalDrive/Receipt/Info/" + kID, {{"Index", "5"}}, {}, 404, "9020 - NOT_FOUND",
       "failed to execute command"},
      {"other status word", [] {}, "/FiscalDrive/Receipt/Info/" + kID, {{"Index", "6"}}, {}, 500,
       "6985 - SW_CONDITIONS_NOT_SATISFIED", "failed to execute command"},
      {"applet 0300", [&] { drive.On("00000000", "0300 9000"); }, "/POS/Challenge/" + kID, {}, {}, 501,
       "unsupported applet version", "failed to execute command"},
      {"applet 0500", [&] { drive.On("00000000", "0500 9000"); }, "/POS/Challenge/" + kID, {}, {}, 501,
       "unsupported applet version", "failed to execute command"},
      {"sync busy", [&] { drive.On("00000000", "0401 9000"); set_failure(errors::Error("sync is already in progress"))(); },
       "/FiscalDrive/State/Sync/" + kID, {}, {}, 429, "sync is already in progress", "failed to execute command"},
      {"operator says try later", set_failure(errors::Error("try later")), "/FiscalDrive/State/Sync/" + kID, {}, {}, 503,
       "try later", "failed to execute command"},
      {"operator unreachable",
       set_failure(errors::Errorsf(errors::CausePtr(std::make_shared<::orvane::common::lib::netio::IOError>("read", 0, true)),
                                   "failed to read response")),
       "/FiscalDrive/State/Sync/" + kID, {}, {}, 503, "read: i/o timeout", "failed to execute command"},
      {"other operator failure", set_failure(errors::Errorf("Fiscal drive %v is not found", "ZZ000000000042")),
       "/FiscalDrive/State/Sync/" + kID, {}, {}, 500, "Fiscal drive ZZ000000000042 is not found",
       "failed to execute command"},
      {"unknown route", [] {}, "/FiscalDrive/Nothing", {}, {}, 404, "Not Found", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Setups are not undone. The applet rows leave the drive reporting a wrong version, and "sync
    // busy" puts 0401 back before it sets its failure; the sync rows after it depend on that, so
    // moving them ahead of it would give 501.
    tc.setup();
    auto r = Post(s, tc.path, tc.form, tc.headers);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, tc.status) << r->body;
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/json; charset=UTF-8");
    const Json e = Body(r);
    EXPECT_EQ(e["Reason"], tc.reason);
    // An empty detail means that none is checked: the reply to an unknown route comes from the
    // router, not from a handler that adds a line.
    if (!tc.detail.empty()) {
      EXPECT_EQ(LastDetail(e), tc.detail);
    }
    EXPECT_FALSE(e.contains("Err"));
  }
  // GET on a POST route.
  auto c = s.Client();
  auto r = c.Get("/FiscalDrive/List");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 405);
  EXPECT_EQ(r->get_header_value("Allow"), "POST");
  EXPECT_EQ(Body(r)["Reason"], "Method Not Allowed");
}

// The route table and the API document describe the same routes.
TEST(RestRoutes, MatchTheDocument) {
  // Null dependencies are enough because the routes are only registered and listed; no handler is
  // called.
  Api api(nullptr, nullptr, nullptr, nullptr);
  Router r;
  RegisterRoutes(r, api);
  RegisterDocs(r);
  std::set<std::string> routes;
  for (std::string p : r.Patterns()) {
    // Rewrites the router's ":name" segments in the document's "{name}" form, so
    // "/POS/Lock/:FactoryID" becomes "/POS/Lock/{FactoryID}". Each pass removes one "/:", which
    // ends the loop; a parameter at the end of the path has no next slash and runs to the end of
    // the text.
    for (std::size_t c; (c = p.find("/:")) != std::string::npos;) {
      const std::size_t end = p.find('/', c + 1);
      p.replace(c + 1, (end == std::string::npos ? p.size() : end) - c - 1,
                "{" + p.substr(c + 2, (end == std::string::npos ? p.size() : end) - c - 2) + "}");
    }
    routes.insert(p);
  }
  // The documentation route does not describe itself in the document, so it is added by hand.
  std::set<std::string> documented = {"GET /swagger/*"};
  const Json doc = Json::parse(docs::ReadDoc().value());
  for (const auto& [path, item] : doc["paths"].items()) {
    for (const auto& [method, _] : item.items()) {
      std::string m = method;
      // The document writes methods in lower case and the router in upper case. The cast to
      // unsigned char is needed because toupper is undefined for negative values.
      for (char& ch : m) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      documented.insert(m + " " + path);
    }
  }
  EXPECT_EQ(routes, documented);
  // The sets would also be equal if a route were dropped from both sides. The fixed total catches
  // that and has to be changed whenever a route is added or removed.
  EXPECT_EQ(routes.size(), 23u);
}

// The handler lock: a request waits for the one before it even when it needs no drive.
TEST(RestHandlerLock, HandlersRunOneAtATime) {
  FakeDrive drive;
  drive.Standard();
  TestService s(drive.Address());
  s.Start();
  // Must come before the first request, so that its drive work blocks while its handler owns the
  // lock.
  drive.Hold();
  auto first = std::async(std::launch::async, [&] { return Post(s, "/FiscalDrive/Info/" + kID)->status; });
  // Makes sure the first handler is already inside its drive work. Without this wait the second
  // request could take the lock first and finish.
  ASSERT_TRUE(drive.WaitHeld());
  // This key fails on its first character, before any drive work, so nothing but the handler lock
  // can delay the reply.
  auto second = std::async(std::launch::async, [&] { return Post(s, "/POS/Lock/" + kID, {{"SecretKey", "zz"}})->status; });
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout)
      << "the second handler ran while the first held the lock";
  // Both results depend on this: the first request cannot finish while the drive is held, and the
  // second waits for the first.
  drive.Release();
  EXPECT_EQ(first.get(), 200);
  EXPECT_EQ(second.get(), 400);
}

}  // namespace
}  // namespace quorvel::rest
