/*
 * Runs the validation service end to end: requests go over loopback HTTP to a real server, which
 * asks a state service on an in-process bus for the drive's state and recomputes the sign.
 * Receipts come from an emulated drive, or their signs are hashed here independently, so a
 * confirmed sign means two computations agree. The fixtures start threads in their constructors
 * and join them in their destructors, so declaration order decides start and stop order. The
 * request counter belongs to the whole process, so tests compare its value before and after a call
 * instead of expecting fixed totals.
 */
#include "orvane/api/validator/validator.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/sha.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <thread>

#include <nlohmann/json.hpp>

#include "orvane/bus/bus/records.h"
#include "orvane/common/lib/codec/terminal_id.h"
#include "orvane/bus/pubsub/interrupt.h"
#include "orvane/common/lib/logger/logtest/lines.h"
#include "orvane/common/lib/metrics/metrics.h"
#include "orvane/common/lib/receipt/timetext/timetext.h"
#include "orvane/common/lib/testenv/testenv.h"
#include "orvane/fiscal-drive-emulator/applet/applet0400/emulated_drive_test.h"
#include "orvane/fm/app/app.h"
#include "orvane/test-server/service/key_service.h"
#include "orvane/test-server/service/local_bus.h"
#include "orvane/common/lib/testenv/zone.h"

namespace orvane::api::validator {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace emu = ::orvane::fiscal_drive_emulator::applet::applet0400::testing;
namespace service = ::orvane::test_server::service;
namespace metrics = ::orvane::common::lib::metrics;
namespace timetext = ::orvane::common::lib::receipt::timetext;
namespace logtest = ::orvane::common::lib::logger::logtest;
namespace codec = ::orvane::common::lib::codec;

// Pins the process's zone to a non-UTC one for one test and puts the old one back.
using ValidatorZone = ::orvane::common::lib::testenv::PinnedZone;

// The test server's fixed drive state with the state value a test sets; counts the questions.
struct Store : fm::handler::FMStateHandler {
  // The fields are atomic because the test thread sets them between calls while the state service
  // reads them on its own thread.
  std::atomic<int> state{1};
  std::atomic<bool> fail{false}, noKey{false};
  std::atomic<int> asked{0};
  void HandleStateFlush(std::string_view) override {}
  errors::Result<bus::bus::FiscalDriveStateInfo> HandleStateInfo(std::string_view tid) override {
    // Counted before the failure switch, so a question that ends in "store down" still counts as
    // asked.
    ++asked;
    if (fail) return errors::Errorf("store down");
    // Starts from the test server's usual answer, so everything but the state value and, on
    // request, the public key stays consistent with the emulated drive.
    auto s = TRY(service::FmStateHandler().HandleStateInfo(tid));
    s.State = state;
    // Without a public key the seed can't be derived, which leads `Check` to the "failed to
    // generate seed" refusal.
    if (noKey) s.PublicKey.clear();
    return s;
  }
};

// The state service on the in-process bus, running until the test ends.
struct StateService {
  fm::app::App app;
  std::thread t;
  // Returns once Run has registered one more interrupt waiter, or after 5000 sleeps of 1 ms,
  // whichever comes first.
  StateService(std::shared_ptr<pubsub::Bus> b, std::shared_ptr<Store> store) {
    app.Buz = std::move(b);
    app.UseTasks = true;
    app.FMStateHandler = std::move(store);
    // Read before the thread starts: if Run's own waiter were already in the count, the loop below
    // would never see it rise and would use up all its rounds.
    const int before = pubsub::Interrupts().Waiting();
    t = std::thread([this] { app.Run(); });
    for (int i = 0; pubsub::Interrupts().Waiting() <= before && i < 5000; ++i) std::this_thread::sleep_for(1ms);
  }
  // The interrupt makes Run return. The join has to follow before the members go, since the thread
  // works on `app` and destroying a joinable std::thread ends the process.
  ~StateService() {
    pubsub::Interrupts().Notify();
    t.join();
  }
};

// The validation API served over HTTP on loopback.
struct Served {
  std::unique_ptr<common::lib::httpserver::Server> s;
  std::thread t;
  explicit Served(std::shared_ptr<ValidationApi> api) {
    // Port 0 lets the system pick a free port, and `Client` reads the chosen one back from Addr().
    auto l = Listen("127.0.0.1:0", std::move(api));
    EXPECT_TRUE(l) << l.error().Text();
    s = std::move(*l);
    // Serve blocks until Shutdown and must then report no error; a server that stops for another
    // reason fails the test here.
    t = std::thread([this] { EXPECT_TRUE(s->Serve().IsNil()); });
  }
  // Shutdown comes first because it is what makes Serve return; joining before it would wait
  // forever.
  ~Served() {
    s->Shutdown();
    t.join();
  }
  httplib::Client Client() const {
    const auto addr = s->Addr();
    const auto colon = addr.rfind(':');
    httplib::Client c(addr.substr(0, colon), std::stoi(addr.substr(colon + 1)));
    // Longer than the service's default 5 s wait for the drive state, so a "Try later" answer
    // arrives before the client gives up.
    c.set_read_timeout(10, 0);
    return c;
  }
  // Posts a JSON-RPC body; the answer's JSON (null when the status is not 200).
  json Post(const std::string& body, const char* type = "application/json") const {
    auto c = Client();
    auto r = c.Post(std::string(kRoute), body, type);
    // The result is empty when no answer came at all, reported as status -1. JSON-RPC errors pass
    // this test too, since they travel with status 200.
    if (!r || r->status != 200) {
      ADD_FAILURE() << "status " << (r ? r->status : -1) << " for " << body;
      return nullptr;
    }
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/json; charset=utf-8");
    return json::parse(r->body);
  }
  // Wraps `params` in a complete JSON-RPC 2.0 request; the id is a number and must come back as
  // one.
  json Call(std::string_view method, const json& params, int id = 1) const {
    return Post(json{{"jsonrpc", "2.0"}, {"method", method}, {"params", params}, {"id", id}}.dump());
  }
};

// Uses the exact key spelling of the service's Fields, so the same object serves as the request
// and as the expected ReceiptInfo.
json ArgsJSON(const CheckArgs& a) {
  return {{"TerminalID", a.TerminalID}, {"ReceiptSeq", a.ReceiptSeq}, {"DateTime", a.DateTime}, {"FiscalSign", a.FiscalSign}};
}

// Reads one series of the process-wide counter. If the registry refuses the counter, both readings
// are -1, and the callers' comparison with `before + 1` (0) fails instead of passing unnoticed.
double Counted(const std::string& label) {
  auto f = metrics::Registry::Default().Counter(std::string(kRequestCountName), "Validation api request count", {"error"});
  return f ? (*f)->Value({label}) : -1;
}

// Two lower-case digits per byte, high half first: 0x4f becomes "4f".
std::string Hex(std::span<const std::uint8_t> b) {
  static constexpr char d[] = "0123456789abcdef";
  std::string s;
  for (auto c : b) s += {d[c >> 4], d[c & 15]};
  return s;
}

// A receipt registered on the emulated drive: the arguments that check it, as a POS prints them.
struct Registered {
  CheckArgs args;
  std::string longTime;  // the receipt time in the long text form
};
// Needs the zone to be pinned already, because the date-time text is made with localtime_r. The
// drive has to be unlocked and opened before it takes a receipt.
Registered RegisterReceipt() {
  emu::EmulatedDrive d;
  EXPECT_EQ(d.Unlock(), 0x9000);
  EXPECT_EQ(d.Open(), 0x9000);
  d.Sale();  // receipt 1; the one checked is the second
  // The amounts have no effect on the check: the request doesn't carry them, and the sign `Check`
  // recomputes doesn't include them.
  const emu::Block b{.time = d.Tick(), .cash = 123456, .card = 100, .vat = 1234};
  auto r = d.drive->RegisterReceipt(b.Bytes_());
  EXPECT_TRUE(r.Record.has_value()) << r.Record.error().Text();
  // The empty arguments returned here have an empty sign, so tests that first assert a length of
  // 12 stop there.
  if (!r.Record) return {};
  const std::time_t t = b.time.time_since_epoch().count();
  std::tm tm{};
  localtime_r(&t, &tm);
  char dt[32];
  std::strftime(dt, sizeof dt, "%Y%m%d%H%M%S", &tm);
  // The sale above took number 1. The Refusals table relies on this one being 2, as its "0002" row
  // must still be valid.
  EXPECT_EQ(r.Record->ReceiptSeq.value_or(0), 2u);
  return {{d.TID().String(), std::to_string(r.Record->ReceiptSeq.value_or(0)), dt, Hex(r.Record->FiscalSign)},
          timetext::Long(b.time)};
}

std::string Upper(std::string s) {
  // The cast to unsigned char is required: toupper is undefined for negative values other than
  // EOF, and plain char may be signed.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The whole setup in one object. Members are built from top to bottom and destroyed in reverse, so
// the HTTP server stops before the state service it asks, and the zone is put back last.
struct Wired {
  // POSIX zone texts count hours west of Greenwich, so "-5" means five hours ahead of UTC. The
  // name in brackets is what the logs print, as in "+0500 +05".
  ValidatorZone zone{"<+05>-5"};
  std::shared_ptr<service::localBus> bus = service::NewLocalBus();
  std::shared_ptr<Store> store = std::make_shared<Store>();
  StateService states{bus, store};
  Served served{std::make_shared<ValidationApi>(std::make_shared<service::KeyService>(), bus)};
  // Comes after `zone`, since the receipt's local date-time depends on it.
  Registered receipt = RegisterReceipt();
};

TEST(ApiValidatorCheck, RegisteredReceiptIsValid) {
  Wired s;
  ASSERT_EQ(s.receipt.args.FiscalSign.size(), 12u);
  const CheckArgs upper = [&] {
    CheckArgs a = s.receipt.args;
    a.FiscalSign = Upper(a.FiscalSign);
    return a;
  }();
  // A fiscal sign is twelve decimal digits, so its upper-case form is the same text; hex letters
  // in either case are read (and refused as a mismatch) in the Refusals table.
  for (const CheckArgs& a : {s.receipt.args, upper}) {
    const double before = Counted("");
    const json r = s.served.Call(kCheckMethod, ArgsJSON(a), 42);
    // Compares the whole reply, so an extra member or an id returned as text would fail as well.
    EXPECT_EQ(r, (json{{"jsonrpc", "2.0"}, {"result", {{"Valid", true}, {"ReceiptInfo", ArgsJSON(a)}}}, {"id", 42}}))
        << r.dump();
    EXPECT_EQ(Counted(""), before + 1);
  }
  // Keys in any letter case.
  const auto& a = s.receipt.args;
  const json mixed = {{"terminalid", a.TerminalID}, {"RECEIPTSEQ", a.ReceiptSeq}, {"datetime", a.DateTime},
                      {"FiscalSIGN", a.FiscalSign}};
  const json r = s.served.Call(kCheckMethod, mixed);
  EXPECT_EQ(r["result"]["Valid"], true) << r.dump();
  // The reply uses the service's own key spelling whatever the case of the request's keys.
  EXPECT_EQ(r["result"]["ReceiptInfo"], ArgsJSON(a));
}

// Each row spoils one thing about a valid request or the drive's state, then checks the reply, the
// counter label and whether the drive was asked. The row with 17 digits is 10^16 + 2: cut to 16
// digits it would be the valid number 2. The row above 64 bits is 2^64 + 1, which would wrap to 1.
// An empty sign is readable hex of no bytes, so it fails only at the comparison, whereas 11 digits
// can't form whole bytes.
TEST(ApiValidatorCheck, Refusals) {
  Wired s;
  const CheckArgs good = s.receipt.args;
  ASSERT_EQ(good.FiscalSign.size(), 12u);
  struct Case {
    const char* what;
    std::function<void(CheckArgs&)> change;
    // The state the store reports: 1 and 3 allow a sign to be confirmed, 0 means not active and -1
    // gives "Try later".
    int state;
    bool fail, noKey;
    int code;  // 0: valid
    const char* label;
    // Whether the drive's state is asked for. Unreadable arguments are refused before any question
    // goes out on the bus; the other outcomes need the answer.
    bool asks;
  } cases[] = {
      {"empty sign", [](CheckArgs& a) { a.FiscalSign = ""; }, 1, false, false, -10, "invalid fiscal sign", true},
      {"11 hex digits", [](CheckArgs& a) { a.FiscalSign.pop_back(); }, 1, false, false, -4, "illegal fiscal sign value", false},
      {"not hex", [](CheckArgs& a) { a.FiscalSign[0] = 'g'; }, 1, false, false, -4, "illegal fiscal sign value", false},
      {"upper-case hex letters", [](CheckArgs& a) { a.FiscalSign = "ABCDEF012345"; }, 1, false, false, -10, "invalid fiscal sign", true},
      {"lower-case hex letters", [](CheckArgs& a) { a.FiscalSign = "abcdef012345"; }, 1, false, false, -10, "invalid fiscal sign", true},
      {"sign one byte longer", [](CheckArgs& a) { a.FiscalSign += "00"; }, 1, false, false, -10, "invalid fiscal sign", true},
      {"seq -1", [](CheckArgs& a) { a.ReceiptSeq = "-1"; }, 1, false, false, -2, "illegal receipt seq value", false},
      {"seq 12a", [](CheckArgs& a) { a.ReceiptSeq = "12a"; }, 1, false, false, -2, "illegal receipt seq value", false},
      {"seq 17 digits", [](CheckArgs& a) { a.ReceiptSeq = "10000000000000002"; }, 1, false, false, -2, "illegal receipt seq value", false},
      {"seq above 64 bits", [](CheckArgs& a) { a.ReceiptSeq = "18446744073709551617"; }, 1, false, false, -2, "illegal receipt seq value", false},
      {"seq empty", [](CheckArgs& a) { a.ReceiptSeq = ""; }, 1, false, false, -2, "illegal receipt seq value", false},
      {"seq 0 accepted", [](CheckArgs& a) { a.ReceiptSeq = "0"; }, 1, false, false, -10, "invalid fiscal sign", true},
      {"seq with leading zeros", [](CheckArgs& a) { a.ReceiptSeq = "0002"; }, 1, false, false, 0, "", true},
      {"month 13", [](CheckArgs& a) { a.DateTime.replace(4, 2, "13"); }, 1, false, false, -3, "illegal date time value", false},
      {"February 30", [](CheckArgs& a) { a.DateTime.replace(4, 4, "0230"); }, 1, false, false, -3, "illegal date time value", false},
      {"hour 24", [](CheckArgs& a) { a.DateTime.replace(8, 2, "24"); }, 1, false, false, -3, "illegal date time value", false},
      // Any four-digit year is a date: checked, and here the sign of another time.
      {"year 3024", [](CheckArgs& a) { a.DateTime[0] = '3'; }, 1, false, false, -10, "invalid fiscal sign", true},
      {"year 1024", [](CheckArgs& a) { a.DateTime[0] = '1'; a.DateTime[1] = '0'; }, 1, false, false, -10, "invalid fiscal sign", true},
      {"February 29 of 1900", [](CheckArgs& a) { a.DateTime.replace(0, 8, "19000229"); }, 1, false, false, -3, "illegal date time value", false},
      {"day 00", [](CheckArgs& a) { a.DateTime.replace(6, 2, "00"); }, 1, false, false, -3, "illegal date time value", false},
      {"second 60", [](CheckArgs& a) { a.DateTime.replace(12, 2, "60"); }, 1, false, false, -3, "illegal date time value", false},
      {"a sign in place of a digit", [](CheckArgs& a) { a.DateTime[0] = '+'; }, 1, false, false, -3, "illegal date time value", false},
      {"12 digits", [](CheckArgs& a) { a.DateTime.resize(12); }, 1, false, false, -3, "illegal date time value", false},
      {"13-character id", [](CheckArgs& a) { a.TerminalID.pop_back(); }, 1, false, false, -1, "illegal terminal id value", false},
      {"lower-case id", [](CheckArgs& a) { a.TerminalID[0] = static_cast<char>(std::tolower(a.TerminalID[0])); }, 1, false, false, -1, "illegal terminal id value", false},
      {"state 0", [](CheckArgs&) {}, 0, false, false, -6, "state unregistered", true},
      {"state -1", [](CheckArgs&) {}, -1, false, false, -100, "state unknown", true},
      {"state 3 (locked)", [](CheckArgs&) {}, 3, false, false, 0, "", true},
      {"state store fails", [](CheckArgs&) {}, 1, true, false, -100, "failed to get fm state", true},
      {"no drive key", [](CheckArgs&) {}, 1, false, true, -100, "failed to generate seed", true},
      {"other second", [](CheckArgs& a) { a.DateTime.back() = a.DateTime.back() == '0' ? '1' : '0'; }, 1, false, false, -10, "invalid fiscal sign", true},
  };
  const std::map<int, std::string> messages = {{-1, "Illegal TerminalID"}, {-2, "Illegal ReceiptSeq"},
                                               {-3, "Illegal DateTime"},   {-4, "Illegal FiscalSign"},
                                               {-6, "TerminalID is not active"}, {-10, "Invalid FiscalSign"},
                                               {-100, "Try later"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh copy for each row, so changes don't add up.
    CheckArgs a = good;
    c.change(a);
    // All three switches are set on every pass, so nothing carries over from the row before.
    s.store->state = c.state;
    s.store->fail = c.fail;
    s.store->noKey = c.noKey;
    const double before = Counted(c.label);
    const int asked = s.store->asked;
    const json r = s.served.Call(kCheckMethod, ArgsJSON(a), 7);
    if (c.code == 0) {
      EXPECT_EQ(r["result"], (json{{"Valid", true}, {"ReceiptInfo", ArgsJSON(a)}})) << r.dump();
    } else {
      // Comparing the whole object also proves that a refusal carries no "result" member.
      EXPECT_EQ(r, (json{{"jsonrpc", "2.0"}, {"error", {{"code", c.code}, {"message", messages.at(c.code)}}}, {"id", 7}}))
          << r.dump();
    }
    EXPECT_EQ(Counted(c.label), before + 1);
    EXPECT_EQ(s.store->asked - asked, c.asks ? 1 : 0);
  }
}

// The fiscal sign of a receipt, made here from its texts: SHA-256 over the seed, the terminal
// id's 8 bytes, the sequence number as a BCD8 (units digit high) and the packed date-time
// written from the digits; two decimal digits per byte of the first six.
std::string SignOf(const CheckArgs& a) {
  // Takes the public key and server key id from the same fixed state the running service is given,
  // so both sides derive the same seed.
  auto state = service::FmStateHandler().HandleStateInfo(a.TerminalID);
  EXPECT_TRUE(state.has_value());
  auto keys = service::KeyService().GenerateDHKey(state->PublicKey, state->ServerKeyID);
  EXPECT_TRUE(keys.has_value());
  std::vector<std::uint8_t> in(keys->Seed.begin(), keys->Seed.end());
  const auto tid = codec::NewTerminalIDFromString(a.TerminalID);
  EXPECT_TRUE(tid.has_value());
  const auto id = tid->Bytes();
  in.insert(in.end(), id.begin(), id.end());
  std::uint64_t seq = std::stoull(a.ReceiptSeq);
  // Each pass takes the two lowest digits, units in the high half. For 1234 the first byte is 4 <<
  // 4 | 3 = 0x43, the second 0x21 and the other six are zero. Eight bytes hold 16 digits, the most
  // a sequence number may have.
  for (int i = 0; i < 8; ++i, seq /= 100) in.push_back(static_cast<std::uint8_t>(seq % 10 << 4 | seq / 10 % 10));
  // Packs two digits into one byte in reading order: "20240513" gives 0x20, 0x24, 0x05, 0x13.
  auto pair = [&](std::size_t at) { return static_cast<std::uint8_t>((a.DateTime[at] - '0') << 4 | (a.DateTime[at + 1] - '0')); };
  for (std::size_t at : {0, 2, 4, 6}) in.push_back(pair(at));
  // One fixed byte stands between the four date bytes and the three time bytes, which makes the
  // packed date-time eight bytes long.
  in.push_back(0x54);
  for (std::size_t at : {8, 10, 12}) in.push_back(pair(at));
  std::uint8_t d[SHA256_DIGEST_LENGTH];
  SHA256(in.data(), in.size(), d);
  std::string out;
  // Each half byte is reduced modulo 10: 0xAF gives 10 % 10 = 0 and 15 % 10 = 5, so "05". Six
  // bytes make the twelve digits.
  for (int i = 0; i < 6; ++i) out += {static_cast<char>('0' + (d[i] >> 4) % 10), static_cast<char>('0' + (d[i] & 15) % 10)};
  return out;
}

// Dates of any four-digit year are checked like any other: the right sign is confirmed, another
// is a mismatch (logged with the date in the long form), never "Illegal DateTime".
TEST(ApiValidatorCheck, AnyFourDigitYear) {
  Wired s;
  // February 29 of 1600 is a real date because 1600 divides by 400; the same day of 1900 is
  // refused in the table above.
  for (const char* when : {"00000101000000", "00010513153101", "16000229235959", "22620411234748", "23000101120000",
                           "99991231235959"}) {
    SCOPED_TRACE(when);
    CheckArgs a = s.receipt.args;
    a.DateTime = when;
    // Must follow the new DateTime, which SignOf hashes.
    a.FiscalSign = SignOf(a);
    const double before = Counted("");
    const json r = s.served.Call(kCheckMethod, ArgsJSON(a), 3);
    EXPECT_EQ(r, (json{{"jsonrpc", "2.0"}, {"result", {{"Valid", true}, {"ReceiptInfo", ArgsJSON(a)}}}, {"id", 3}}))
        << r.dump();
    EXPECT_EQ(Counted(""), before + 1);

    // Capture starts after the confirmed call and anew for each date, so the one debug line
    // expected below belongs to the mismatch.
    logtest::Lines lines;
    // Swaps the last digit for one that is sure to differ, keeping the sign readable so that it
    // reaches the comparison.
    a.FiscalSign.back() = a.FiscalSign.back() == '0' ? '1' : '0';
    EXPECT_EQ(s.served.Call(kCheckMethod, ArgsJSON(a))["error"]["code"], -10);
    const std::string w(when);
    // Cut from the digits by hand instead of going through the time library: "00010513153101" must
    // be logged as "0001-05-13 15:31:01 +0500 +05".
    const std::string longForm = w.substr(0, 4) + "-" + w.substr(4, 2) + "-" + w.substr(6, 2) + " " + w.substr(8, 2) +
                                 ":" + w.substr(10, 2) + ":" + w.substr(12, 2) + " +0500 +05";
    const auto debug = lines.Get("debug");
    ASSERT_EQ(debug.size(), 1u) << lines.Text();
    EXPECT_TRUE(debug[0].ends_with(", " + w + " [" + longForm + "])")) << debug[0];
  }
}

// A mismatch is logged at debug level with the computed sign shown only in part; argument
// errors at error level with the caller.
TEST(ApiValidatorCheck, LogsNeverShowTheComputedSign) {
  Wired s;
  const CheckArgs good = s.receipt.args;
  ASSERT_EQ(good.FiscalSign.size(), 12u);
  logtest::Lines lines;
  CheckArgs off = good;
  off.FiscalSign.back() = off.FiscalSign.back() == '0' ? '1' : '0';
  EXPECT_EQ(s.served.Call(kCheckMethod, ArgsJSON(off))["error"]["code"], -10);
  // Copied from `off`, so the trace line expected below shows the altered sign and not the valid
  // one.
  CheckArgs bad = off;
  bad.TerminalID = "AB";
  EXPECT_EQ(s.served.Call(kCheckMethod, ArgsJSON(bad))["error"]["code"], -1);

  // The valid sign is what the service computes for `off` too. It was never sent while lines were
  // captured, so finding it at any level would mean the service wrote it out.
  EXPECT_EQ(lines.Text().find(good.FiscalSign), std::string::npos) << lines.Text();
  // Only the first four and last two digits appear: a sign "123456789012" would be shown as
  // "1234......12".
  const std::string want = "expected fiscal sign " + good.FiscalSign.substr(0, 4) + "......" +
                           good.FiscalSign.substr(10) + " but got " + off.FiscalSign + " (" + good.TerminalID + ", " +
                           good.ReceiptSeq + ", " + good.DateTime + " [" + s.receipt.longTime + "])";
  EXPECT_EQ(lines.Get("debug"), std::vector<std::string>{want}) << lines.Text();
  EXPECT_NE(s.receipt.longTime.find(" +0500 +05"), std::string::npos);
  const auto errs = lines.Get("error");
  // Exactly one error line: the mismatch is not logged at this level, only the unreadable terminal
  // id is.
  ASSERT_EQ(errs.size(), 1u) << lines.Text();
  EXPECT_TRUE(errs[0].starts_with("illegal TerminalID from 127.0.0.1:")) << errs[0];
  EXPECT_EQ(lines.Count("trace: Check (TerminalID: AB, ReceiptSeq: " + good.ReceiptSeq + ", DateTime: " + good.DateTime +
                        ", FiscalSign: " + off.FiscalSign + ") from 127.0.0.1:"),
            1u)
      << lines.Text();
}

// A state service that never answers: "Try later" once the (shortened) deadline has passed.
TEST(ApiValidatorCheck, SilentStateServiceIsTryLater) {
  ValidatorZone zone("<+05>-5");
  auto b = service::NewLocalBus();
  std::atomic<int> asked{0};
  std::string clientAddr;
  // Receives the question and never replies. Only the first message is recorded; a repeated
  // question would show up in `asked`.
  auto sub = b->Subscribe("fm.info.state.*", [&](const pubsub::MessagePtr& m) {
    if (++asked == 1) clientAddr = m->GetHeader("client-tcp-addr") + "|" + m->GetHeader("id");
  });
  ASSERT_TRUE(sub);
  Served served(std::make_shared<ValidationApi>(std::make_shared<service::KeyService>(), b, 300ms));
  // Getting no answer has a label of its own, apart from "failed to get fm state", which counts
  // answers that report a failure.
  const double before = Counted("failed to query fm state");
  const auto start = std::chrono::steady_clock::now();
  // The arguments must all be readable, or the call would be refused before the question is sent.
  const json r = served.Call(kCheckMethod, ArgsJSON({"AB000000000001", "1", "20240513153101", "001122334455"}));
  // Only a lower limit is checked, which proves the service waited out its deadline while a slow
  // machine can't fail the test.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_EQ(r["error"], (json{{"code", -100}, {"message", "Try later"}})) << r.dump();
  EXPECT_EQ(Counted("failed to query fm state"), before + 1);
  EXPECT_EQ(asked.load(), 1);
  EXPECT_TRUE(clientAddr.starts_with("127.0.0.1:")) << clientAddr;
  // Counts the characters after the bar: for a total of 51 with the bar at 14, 51 - 14 - 1 = 36,
  // the length of a UUID in text form.
  EXPECT_EQ(clientAddr.size() - clientAddr.find('|') - 1, 36u) << "a UUID request id: " << clientAddr;
  (void)(*sub)->Unsubscribe();
}

TEST(ApiValidatorPing, EchoesWithServerTime) {
  ValidatorZone zone("<+05>-5");
  // No state service is running here, so Ping has to answer without the drive's state.
  Served served(std::make_shared<ValidationApi>(std::make_shared<service::KeyService>(), service::NewLocalBus()));
  logtest::Lines lines;
  // The day is read before and after the call, and either may match, so the test also passes when
  // midnight falls in between.
  const std::string day = timetext::DateTime(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
  const json r = served.Call(kPingMethod, {{"message", "hello there"}});
  const std::string day2 = timetext::DateTime(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
  const std::string m = r["result"]["Message"];
  EXPECT_TRUE(m.starts_with(day.substr(0, 10)) || m.starts_with(day2.substr(0, 10))) << m;
  EXPECT_TRUE(m.ends_with(" hello there")) << m;
  EXPECT_NE(m.find(" +0500 +05 m=+"), std::string::npos) << m;
  const auto infos = lines.Get("info");
  ASSERT_EQ(infos.size(), 1u) << lines.Text();
  EXPECT_TRUE(infos[0].starts_with("Ping from 127.0.0.1:")) << infos[0];
  EXPECT_TRUE(infos[0].ends_with(": hello there")) << infos[0];
}

TEST(ApiValidatorRPC, MalformedCallsGetStandardErrors) {
  Served served(std::make_shared<ValidationApi>(std::make_shared<service::KeyService>(), service::NewLocalBus()));
  struct Case {
    const char* body;
    int code;
    // The id expected back: the request's own when it is a number or text, null when the body
    // can't be parsed, is an array or has an object as its id.
    json id;
  } cases[] = {
      {"{", -32700, nullptr},
      {"not json", -32700, nullptr},
      {"[]", -32600, nullptr},
      {R"([{"jsonrpc":"2.0","method":"ValidationApi.Ping","params":{},"id":1}])", -32600, nullptr},
      {R"({"jsonrpc":"2.0","id":7})", -32600, 7},
      {R"({"jsonrpc":"1.0","method":"ValidationApi.Ping","id":7})", -32600, 7},
      {R"({"jsonrpc":"2.0","method":"ValidationApi.Ping","id":{}})", -32600, nullptr},
      {R"({"jsonrpc":"2.0","method":"ValidationApi.Nope","params":{},"id":"x"})", -32601, "x"},
      {R"({"jsonrpc":"2.0","method":"validationapi.ping","params":{},"id":"x"})", -32601, "x"},
      {R"({"jsonrpc":"2.0","method":"ValidationApi.Ping","params":5,"id":1})", -32602, 1},
      {R"({"jsonrpc":"2.0","method":"ValidationApi.Ping","params":[1,2],"id":1})", -32602, 1},
      {R"({"jsonrpc":"2.0","method":"ValidationApi.Check","params":{"TerminalID":5},"id":1})", -32602, 1},
  };
  const std::map<int, std::string> messages = {{-32700, "Parse error"},
                                               {-32600, "Invalid Request"},
                                               {-32601, "Method not found"},
                                               {-32602, "Invalid params"}};
  for (const auto& c : cases) {
    const json r = served.Post(c.body);
    EXPECT_EQ(r, (json{{"jsonrpc", "2.0"}, {"error", {{"code", c.code}, {"message", messages.at(c.code)}}}, {"id", c.id}}))
        << c.body << " -> " << r.dump();
  }
  // About 10 KB of nested arrays where a text belongs. The body is valid JSON and within the size
  // limit, so the answer must be "Invalid params", as for any other wrong type.
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  EXPECT_EQ(served.Post(R"({"jsonrpc":"2.0","method":"ValidationApi.Check","params":{"TerminalID":)" + deep +
                        R"(},"id":1})")["error"]["code"],
            -32602);
  // The positional form with the one params object, and a text id, are served.
  const json ok = served.Post(R"({"jsonrpc":"2.0","method":"ValidationApi.Ping","params":[{"Message":"m"}],"id":"a"})");
  EXPECT_TRUE(ok["result"]["Message"].get<std::string>().ends_with(" m")) << ok.dump();
  EXPECT_EQ(ok["id"], "a");

  // The transport refusals are sent through the client directly, because Post records a failure
  // for any status other than 200.
  auto c = served.Client();
  auto plain = c.Post(std::string(kRoute), R"({"jsonrpc":"2.0","method":"ValidationApi.Ping","id":1})", "text/plain");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 415);
  // The media type is accepted in any letter case and with a charset parameter.
  auto charset = c.Post(std::string(kRoute), R"({"jsonrpc":"2.0","method":"ValidationApi.Ping","id":1})",
                        "Application/JSON; charset=utf-8");
  ASSERT_TRUE(charset);
  EXPECT_EQ(charset->status, 200);
  // 17 << 10 is 17408 blanks. JSON permits leading blanks, so it is the size alone that gets this
  // body refused.
  auto big = c.Post(std::string(kRoute), std::string(17 << 10, ' ') + "{}", "application/json");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 413);
  // A known route with the wrong HTTP method gives 405; the unknown route below gives 404.
  auto get = c.Get(std::string(kRoute));
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 405);
  auto other = c.Post("/rpc", "{}", "application/json");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 404);
  // The request has no "id" member at all, which is what makes it a notification.
  auto note = c.Post(std::string(kRoute), R"({"jsonrpc":"2.0","method":"ValidationApi.Ping","params":{}})",
                     "application/json");
  ASSERT_TRUE(note);
  EXPECT_EQ(note->status, 204) << "a notification gets no answer body";
  EXPECT_EQ(note->body, "");
}

TEST(ApiValidatorStart, ServesOnAddressAndLogsFailure) {
  logtest::Lines lines;
  // The port is chosen beforehand because StartValidation returns nothing that would tell which
  // one port 0 had picked.
  const std::string addr = "127.0.0.1:" + std::to_string(common::lib::testenv::FreePort());
  StartValidation(addr, std::make_shared<service::KeyService>(), service::NewLocalBus());
  const auto colon = addr.rfind(':');
  httplib::Client c(addr.substr(0, colon), std::stoi(addr.substr(colon + 1)));
  c.set_read_timeout(5, 0);
  int status = 0;
  // The server starts on its own thread, so early connections may be refused. Up to 500 tries with
  // pauses of 10 ms give it about five seconds, and the first answer of any status ends the loop.
  for (int i = 0; i < 500 && status == 0; ++i) {
    auto r = c.Post(std::string(kRoute), R"({"jsonrpc":"2.0","method":"ValidationApi.Ping","params":{"Message":"x"},"id":1})",
                    "application/json");
    if (r) status = r->status;
    else std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(status, 200);
  EXPECT_TRUE(lines.Has("info: starting validation api: " + addr)) << lines.Text();

  // The address is now in use: a second start logs its failure and ends.
  StartValidation(addr, std::make_shared<service::KeyService>(), service::NewLocalBus());
  // Waits for the line, since the failure is logged on the second service's own thread after
  // StartValidation may already have returned.
  ASSERT_EQ(lines.WaitCount("warning: failed to serve http validation api: ", 1), 1u) << lines.Text();
}

}  // namespace
}  // namespace orvane::api::validator
