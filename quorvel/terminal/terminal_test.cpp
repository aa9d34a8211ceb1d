/*
 * Runs `Execute`, `Each` and `EstablishContext` against scripted cards and checks the APDUs sent,
 * the disconnects, the log lines and the errors that come back. In most tests the cards sit behind
 * readers lent through a fake remote-terminal context, so a call goes from the layer to the
 * reader's `Connect` and on to a table of canned answers, with no hardware, daemon or library
 * involved. The last test goes through a fake daemon socket instead and counts what is left open.
 * The settings, the socket path and the library are process globals, so whatever a test changes
 * has to be put back before the next one runs.
 */
#include "quorvel/terminal/terminal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "orvane/common/lib/applet/applet0400/sw_error.h"
#include "orvane/common/lib/logger/logger.h"
#include "orvane/common/lib/logger/logtest/lines.h"
#include "orvane/common/lib/smartcard/cardtest/scripted_card.h"
#include "quorvel/smartcard/fakepcscd/fakepcscd.h"

namespace quorvel::terminal {
namespace {

namespace logger = ::orvane::common::lib::logger;
namespace format = ::orvane::common::lib::format;
namespace applet0400 = ::orvane::common::lib::applet::applet0400;
namespace cardtest = ::orvane::common::lib::smartcard::cardtest;
using Bytes = std::vector<std::uint8_t>;

using cardtest::Cat;
using cardtest::Hex;
using FakeCard = cardtest::TableCard;

const Bytes kNXP = Hex("3B 80 80 01 01");  // a known ATR
const Bytes kCPLC = Hex("4790 5167 1234 5678 9ABC DEF0 0102 0304 0506 0708 090A 0B0C 0D0E 0F10 1112 1314 1516 1718 1920 2122");
// The id is the start of the CPLC data once the 9F 7F header is gone, so it ends at the bytes 05
// 06 of `kCPLC` and ignores the rest.
const std::string kID = "47905167123456789abcdef0010203040506";  // first 18 bytes
// 0E is the length of the 14 bytes that follow, which spell the applet name "fiscaldriveS01".
const Bytes kSelect = Hex("00 A4 04 00 0E 66697363616C6472697665533031");
const Bytes kDeselect = Hex("00 A4 04 00 00");
const Bytes kGetCPLC = Hex("80 CA 9F 7F 00");
const Bytes kProbe = Hex("00 00 00 00");

// A drive: CPLC with the 9F 7F header, applet 0x0401.
std::shared_ptr<FakeCard> Drive(const Bytes& cplc = kCPLC, Bytes atr = kNXP) {
  // The last entry is a command that the layer does not send by itself; a callback uses it to show
  // that its own traffic reaches the card.
  return std::make_shared<FakeCard>(std::move(atr), std::map<Bytes, Bytes>{
                                                        {kGetCPLC, Cat(Cat(Hex("9F7F2A"), cplc), Hex("9000"))},
                                                        {kSelect, Hex("9000")},
                                                        {kDeselect, Hex("9000")},
                                                        {kProbe, Hex("0401 9000")},
                                                        {Hex("00 05 00 00"), Hex("AA 9000")},
                                                    });
}

// A reader either hands out its card or fails each connect with the same text, depending on the
// constructor used. The same card object is returned on every connect, so its record of commands
// and disconnects adds up over several transactions.
class FakeReader : public sc::Reader {
 public:
  FakeReader(std::string name, std::shared_ptr<FakeCard> card) : name_(std::move(name)), card_(std::move(card)) {}
  FakeReader(std::string name, errors::Error err) : name_(std::move(name)), err_(std::move(err)) {}

  errors::Result<std::shared_ptr<sc::Card>> Connect(std::uint32_t share, std::uint32_t protocols) override {
    // Share mode and protocol mask are checked on every connect, so a change in the way the layer
    // opens cards shows up in each test that uses this reader.
    EXPECT_EQ(share, 1u);
    EXPECT_EQ(protocols, 3u);
    ++connects;
    // The text is passed as an argument and not as the format, so a percent sign in it stays
    // literal.
    if (!err_.IsNil()) return errors::Errorf("%s", err_.Text());  // a fresh record each time
    return std::shared_ptr<sc::Card>(card_);
  }
  bool IsCardPresent() override { return true; }
  std::string Name() override { return name_; }

  // Counts failed connects too, which lets a test tell one attempt of `Execute` from two.
  int connects = 0;

 private:
  std::string name_;
  std::shared_ptr<FakeCard> card_;
  errors::Error err_;
};

class FakeRemote : public RemoteTerminalContext {
 public:
  // Returns a copy of the list as it stands at the call. A test can therefore swap `readers`
  // between two attempts of one `Execute` and have the second attempt see the new ones.
  errors::Result<std::vector<std::shared_ptr<sc::Reader>>> ListReadersWithCard() override { return readers; }
  std::vector<std::shared_ptr<sc::Reader>> readers;
};

using Lines = ::orvane::common::lib::logger::logtest::Lines;

// The parse result is dereferenced without a check, so `hex` must be a valid factory id: 36 hex
// digits for 18 bytes.
codec::FactoryID ID(const std::string& hex = kID) { return *codec::NewFactoryID2(hex); }

// Collects the context messages in the order the error stores them; the tests take the last one as
// the context of the step that failed. The error must not be nil.
std::vector<std::string> Contexts(const errors::Error& e) {
  std::vector<std::string> out;
  for (const auto& c : e->CallLog) out.push_back(c.Message);
  return out;
}

// Resets every setting after each test; cards come from `remote_`.
class Terminal : public ::testing::Test {
 protected:
  // Every test of the fixture starts on the remote-terminal flavour with an empty reader list. A
  // test of another source has to change `SmartCardAPI` or `EmulatorAddress` itself.
  void SetUp() override {
    remote_ = std::make_shared<FakeRemote>();
    SetRemoteTerminalContext(remote_);
    SmartCardAPI = RemoteTerminal;
  }
  void TearDown() override {
    SetRemoteTerminalContext(nullptr);
    SmartCardAPI = WREN;
    EmulatorAddress.clear();
    AcceptUnknownJavacard = false;
    PromiscuousMode = false;
    USBPowerControl.reset();
    // The hook installed by the power-cycle test writes through a pointer to that test's local
    // vector, so it must not outlive the test.
    SleepFor = nullptr;
  }
  // The order of the `Add` calls is the order in which the layer walks the readers, and several
  // results depend on which reader comes last. The reader is handed back so that a test can look
  // at its `connects`.
  std::shared_ptr<FakeReader> Add(std::shared_ptr<FakeReader> r) {
    remote_->readers.push_back(r);
    return r;
  }

  std::shared_ptr<FakeRemote> remote_;
};

TEST_F(Terminal, ExecuteFindsTheDriveOnTheSecondReader) {
  auto other = Drive(Hex("00112233445566778899AABBCCDDEEFF0011"));
  auto drive = Drive();
  Add(std::make_shared<FakeReader>("first", other));
  Add(std::make_shared<FakeReader>("second", drive));

  // The capture has to exist before `Execute` runs, or the lines would be gone by the time they
  // are checked.
  Lines lines;
  std::uint16_t version = 0;
  auto r = Execute(ID(), [&](sc::Card& card, std::uint16_t v) -> errors::Result<> {
    version = v;
    // This command shows up in the drive's `Received` list below but not in the trace, which
    // proves that callback traffic is not logged by the layer.
    EXPECT_TRUE(card.TransmitAPDU(sc::CommandAPDU(Hex("00 05 00 00"))).has_value());
    return {};
  });
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(version, 0x0401);
  // A card with another id gets no SELECT: the CPLC read alone rules it out, and it is
  // disconnected before the next reader is used.
  EXPECT_EQ(other->Received(), std::vector<Bytes>{kGetCPLC});
  EXPECT_EQ(other->Disconnects(), 1);
  // The deselect comes after the callback's command, so the applet stays selected for the whole
  // callback.
  EXPECT_EQ(drive->Received(), (std::vector<Bytes>{kGetCPLC, kSelect, kProbe, Hex("00 05 00 00"), kDeselect}));
  EXPECT_EQ(drive->Disconnects(), 1);

  // Only the layer's own commands are traced, in the forms the APDU log parser reads.
  const auto trace = lines.Get("trace");
  // Answers are traced as one run of upper-case hex with the status word set off by a space, while
  // commands are traced with spaces between the header bytes. The two forms are not
  // interchangeable for the log parser.
  const std::string cplcAnswer = format::Sprintf("%X 9000", Cat(Hex("9F7F2A"), Bytes(kCPLC.begin(), kCPLC.end())));
  EXPECT_EQ(trace, (std::vector<std::string>{
                       "<< 80 CA 9F 7F 00", ">> 9F7F2A00112233445566778899AABBCCDDEEFF0011 9000",
                       "<< 80 CA 9F 7F 00", ">> " + cplcAnswer, "<< 00 A4 04 00 0E 66697363616C6472697665533031",
                       ">> 9000", "<< 00 A4 04 00 00", ">> 9000"}))
      << ::testing::PrintToString(trace);
  const auto debug = lines.Get("debug");
  // Debug lines print the ATR and the applet name in lower-case hex, unlike the trace lines.
  EXPECT_NE(std::find(debug.begin(), debug.end(), "card name: 3b80800101: NXP_JAVACARD_1"), debug.end());
  EXPECT_NE(std::find(debug.begin(), debug.end(), "selecting applet: 66697363616c6472697665533031"), debug.end());
}

TEST_F(Terminal, CPLCForms) {
  struct Case {
    const char* name;
    // A command that a row expects in `sent` has its answer here. In the row where the second form
    // keeps the header, the id begins with 9f7f2a and so holds just the first 15 bytes of the
    // CPLC: 3 + 15 = 18.
    std::map<Bytes, Bytes> answers;
    std::string id;       // "" when the card is passed over
    std::vector<Bytes> sent;
  } cases[] = {
      {"header dropped", {{kGetCPLC, Cat(Cat(Hex("9F7F2A"), kCPLC), Hex("9000"))}}, kID, {kGetCPLC}},
      {"no header", {{kGetCPLC, Cat(kCPLC, Hex("9000"))}}, kID, {kGetCPLC}},
      {"second form keeps the header",
       {{kGetCPLC, Hex("6D00")}, {Hex("00 CA 9F 7F"), Cat(Cat(Hex("9F7F2A"), kCPLC), Hex("9000"))}},
       "9f7f2a47905167123456789abcdef0010203",
       {kGetCPLC, Hex("00 CA 9F 7F")}},
      {"second form refused", {{kGetCPLC, Hex("6D00")}, {Hex("00 CA 9F 7F"), Hex("6A82")}}, "", {kGetCPLC, Hex("00 CA 9F 7F")}},
      {"refused", {{kGetCPLC, Hex("6985")}}, "", {kGetCPLC}},
      {"only the tag", {{kGetCPLC, Hex("9F7F 9000")}}, "", {kGetCPLC}},
      {"too short for a status word", {{kGetCPLC, Hex("90")}}, "", {kGetCPLC}},
      {"short cplc", {{kGetCPLC, Hex("9F7F05 0102030405 9000")}}, "", {kGetCPLC}},
  };
  for (const auto& c : cases) {
    // Each row gets a fresh reader and a fresh card, so the command list and the disconnect count
    // start from nothing.
    remote_->readers.clear();
    auto card = std::make_shared<FakeCard>(kNXP, c.answers);
    Add(std::make_shared<FakeReader>("R", card));
    // Stays empty when the callback is not run, which is what a row with an empty `id` expects.
    std::string seen;
    Lines lines;
    auto r = Each([&](sc::Reader& reader, sc::Card&, const codec::FactoryID& id) -> errors::Result<> {
      EXPECT_EQ(reader.Name(), "R");
      seen = id.String();
      return {};
    });
    // A card whose CPLC cannot be read is passed over and `Each` still succeeds, so success alone
    // says nothing about whether the callback ran.
    ASSERT_TRUE(r.has_value()) << c.name;
    EXPECT_EQ(seen, c.id) << c.name;
    EXPECT_EQ(card->Received(), c.sent) << c.name;
    // The connection is closed once in every row, also when the CPLC was refused or too short.
    EXPECT_EQ(card->Disconnects(), 1) << c.name;
  }

  // The failure itself, as Execute logs it: the status word's SWError under the reader's name.
  remote_->readers.clear();
  Add(std::make_shared<FakeReader>("R", std::make_shared<FakeCard>(kNXP, std::map<Bytes, Bytes>{{kGetCPLC, Hex("6985")}})));
  Lines lines(logger::WarnLevel);
  auto r = Execute(ID(), [](sc::Card&, std::uint16_t) -> errors::Result<> { return {}; });
  ASSERT_FALSE(r.has_value());
  // The CPLC failure does not reach the caller of `Execute`, who sees just "no card found"; the
  // warning checked next is where the status word can be found.
  EXPECT_TRUE(errors::Is(r.error(), ErrNoCardFound));
  const auto warnings = lines.Get("warning");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].substr(0, 29), "6985 - SW_CONDITIONS_NOT_SATI") << warnings[0];
  EXPECT_NE(warnings[0].find("< failed to read CPLC of card in reader 'R'"), std::string::npos) << warnings[0];
}

TEST_F(Terminal, CardsAreChosenByKnownATR) {
  // Differs from the known ATR in its last byte alone, so a match on a prefix would wrongly accept
  // it.
  Bytes almost = Hex("3B 80 80 01 02");
  auto unknown = Drive(kCPLC, almost);
  Add(std::make_shared<FakeReader>("R", unknown));
  int calls = 0;
  auto count = [&](sc::Reader&, sc::Card&, const codec::FactoryID&) -> errors::Result<> {
    ++calls;
    return {};
  };
  {
    Lines lines(logger::DebugLevel);
    ASSERT_TRUE(Each(count).has_value());  // every card skipped: still a success
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(lines.Get("debug"), std::vector<std::string>{"skipped unknown ATR: 3b80800102"});
    // The ATR is judged before any command is sent, so an unknown card sees no traffic, yet it had
    // been connected and must be disconnected.
    EXPECT_TRUE(unknown->Received().empty());
    EXPECT_EQ(unknown->Disconnects(), 1);
  }
  AcceptUnknownJavacard = true;
  {
    Lines lines(logger::DebugLevel);
    ASSERT_TRUE(Each(count).has_value());
    // The counter carries over from the block above, where it stayed at 0, so 1 means a single
    // call in this walk.
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(lines.Get("debug"), std::vector<std::string>{"card name: 3b80800102: UNKNOWN_3b80800102"});
  }
  // Every row of the table is recognised by its whole ATR.
  EXPECT_EQ(KnownATRs.size(), 16u);
  EXPECT_EQ(KnownATRs[0].String(), "3bfc180000813180459067464a01003170000000002a: FEITIAN_USB_JAVACARD_1 (blue)");
  EXPECT_EQ(KnownATRs[15].String(), "3bb796008131fe45d000300000ff0732: TOLMA_JAVACARD_4");
  EXPECT_EQ(format::Sprintf("%x", AppletAID), "66697363616c6472697665533031");
}

TEST_F(Terminal, ExecuteFailuresOfTheDriveStep) {
  const auto ok = [](sc::Card&, std::uint16_t) -> errors::Result<> { return {}; };
  struct Case {
    const char* name;
    std::map<Bytes, Bytes> patch;
    Bytes fail_on;
    std::string text;
    std::string context;
    // No row lists the deselect command: when the selection or the version probe fails, the layer
    // goes straight to the disconnect. The deselect belongs to transactions that reached the
    // callback.
    std::vector<Bytes> sent;
  } cases[] = {
      {"select in transport", {}, kSelect, "card went away", "failed to execute select applet command", {kGetCPLC, kSelect}},
      {"select refused", {{kSelect, Hex("6A82")}}, {}, "6A82 - SW_FILE_NOT_FOUND", "applet select error", {kGetCPLC, kSelect}},
      {"select answer too short", {{kSelect, Hex("90")}}, {}, "invalid response size 1, it shouldn't be less 2",
       "applet select error", {kGetCPLC, kSelect}},
      {"probe refused", {{kProbe, Hex("6D00")}}, {}, "ERROR_ISO7816_6D00", "applet version probe failed",
       {kGetCPLC, kSelect, kProbe}},
  };
  for (const auto& c : cases) {
    remote_->readers.clear();
    auto answers = std::map<Bytes, Bytes>{{kGetCPLC, Cat(kCPLC, Hex("9000"))}, {kSelect, Hex("9000")},
                                          {kDeselect, Hex("9000")}, {kProbe, Hex("0401 9000")}};
    // A row replaces single answers of a working drive, so everything before the failing step goes
    // through as usual.
    for (const auto& [k, v] : c.patch) answers[k] = v;
    auto card = std::make_shared<FakeCard>(kNXP, answers);
    // The row that names the SELECT here fails in transport, with no status word at all; the other
    // rows leave this empty and fail through the card's answer.
    card->SetFailOn(c.fail_on);
    Add(std::make_shared<FakeReader>("R", card));
    auto r = Execute(ID(), ok);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().Text(), c.text) << c.name;
    // The last context names the step, which the text alone does not do: the same kind of status
    // word could come from the SELECT or from the probe.
    EXPECT_EQ(Contexts(r.error()).back(), c.context) << c.name;
    EXPECT_EQ(card->Received(), c.sent) << c.name;
    EXPECT_EQ(card->Disconnects(), 1) << c.name;
  }
  // A refused selection keeps the status word as the root reason.
  std::shared_ptr<const applet0400::SWError> sw;
  remote_->readers.clear();
  Add(std::make_shared<FakeReader>("R", std::make_shared<FakeCard>(kNXP, std::map<Bytes, Bytes>{
                                                                          {kGetCPLC, Cat(kCPLC, Hex("9000"))},
                                                                          {kSelect, Hex("9020")}})));
  auto r = Execute(ID(), ok);
  ASSERT_FALSE(r.has_value());
  // `As` finds the typed error beneath the added context and fills `sw`, so callers can act on the
  // status word without parsing text.
  ASSERT_TRUE(errors::As(r.error(), sw));
  EXPECT_EQ(sw->Text(), "9020 - NOT_FOUND");

  // The callback's failure is the result; the applet is deselected all the same, and a failed
  // deselect is only logged.
  remote_->readers.clear();
  auto drive = Drive();
  drive->SetFailOn(kDeselect);
  Add(std::make_shared<FakeReader>("R", drive));
  Lines lines(logger::DebugLevel);
  r = Execute(ID(), [](sc::Card&, std::uint16_t) -> errors::Result<> { return errors::Errorf("callback says no"); });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "callback says no");
  // The card records a command before failing it, so the deselect is seen here although it did not
  // succeed.
  EXPECT_EQ(drive->Received().back(), kDeselect);
  const auto debug = lines.Get("debug");
  EXPECT_TRUE(std::any_of(debug.begin(), debug.end(), [](const std::string& l) {
    return l.starts_with("failed to execute deselect applet command: card went away");
  }));
}

TEST_F(Terminal, ExecuteWhenNoDriveMatches) {
  const auto ok = [](sc::Card&, std::uint16_t) -> errors::Result<> { return {}; };
  // The last reader holds another card: a bare "no card found", even after connect failures.
  Add(std::make_shared<FakeReader>("mute", errors::Errorf("cant connect to card: SCARD_W_UNRESPONSIVE_CARD")));
  // The outcome depends on the last reader. The first one was unresponsive, but this one connects
  // and merely holds the wrong card, so the earlier failure is dropped from the result.
  Add(std::make_shared<FakeReader>("other", Drive(Hex("00112233445566778899AABBCCDDEEFF0011"))));
  auto r = Execute(ID(), ok);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "no card found");
  EXPECT_EQ(r.error()->Next, nullptr);

  // The last reader failed to connect: the connect errors chained behind "no card found".
  remote_->readers.clear();
  Add(std::make_shared<FakeReader>("a", errors::Errorf("cant connect to card: SCARD_E_SHARING_VIOLATION")));
  Add(std::make_shared<FakeReader>("b", errors::Errorf("cant connect to card: SCARD_E_NO_SMARTCARD")));
  r = Execute(ID(), ok);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(errors::Is(r.error(), ErrNoCardFound));
  ASSERT_NE(r.error()->Next, nullptr);
  // The connect errors are chained in reader order: "a" directly behind "no card found", then "b".
  EXPECT_EQ(r.error()->Next->Error(), "cant connect to card: SCARD_E_SHARING_VIOLATION");
  ASSERT_NE(r.error()->Next->Next, nullptr);
  EXPECT_EQ(r.error()->Next->Next->Error(), "cant connect to card: SCARD_E_NO_SMARTCARD");

  // ... or "SCARD_W_UNRESPONSIVE_CARD" when one of them did not answer (a protocol mismatch too).
  for (const char* text : {"cant connect to card: SCARD_W_UNRESPONSIVE_CARD", "cant connect to card: SCARD_E_PROTO_MISMATCH"}) {
    remote_->readers.clear();
    Add(std::make_shared<FakeReader>("a", errors::Errorf("%s", text)));
    Lines lines(logger::DebugLevel);
    r = Execute(ID(), ok);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), "SCARD_W_UNRESPONSIVE_CARD");
    const auto got = lines.Get();
    // One warning for the reader, one debug line for the error that was recognised and one for the
    // error returned in its place; anything logged beyond these three breaks the test.
    ASSERT_EQ(got.size(), 3u) << ::testing::PrintToString(got);
    EXPECT_TRUE(got[0].starts_with(format::Sprintf("warning: failed to connect card in reader 'a': %s", text)));
    EXPECT_TRUE(got[1].starts_with("debug: caught error SCARD_")) << got[1];
    EXPECT_EQ(got[2], "debug: return error SCARD_W_UNRESPONSIVE_CARD");
  }

  // No reader at all.
  remote_->readers.clear();
  // An empty reader list gives the same error as a list without the wanted drive.
  r = Execute(ID(), ok);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "no card found");
}

TEST_F(Terminal, EachOutcomes) {
  // A failing callback is logged and the walk goes on.
  auto a = Drive();
  auto b = Drive(Hex("00112233445566778899AABBCCDDEEFF0011"));
  Add(std::make_shared<FakeReader>("a", a));
  Add(std::make_shared<FakeReader>("b", b));
  std::vector<std::string> ids;
  Lines lines(logger::ErrorLevel);
  auto r = Each([&](sc::Reader&, sc::Card&, const codec::FactoryID& id) -> errors::Result<> {
    ids.push_back(id.String());
    // The id has already been pushed, so size 1 means the first call: card "a" fails and card "b"
    // succeeds.
    if (ids.size() == 1) return errors::Errorf("first fails");
    return {};
  });
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(ids, (std::vector<std::string>{kID, "00112233445566778899aabbccddeeff0011"}));
  const auto errs = lines.Get("error");
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_TRUE(errs[0].starts_with("failed to execute callback function: first fails")) << errs[0];
  EXPECT_EQ(b->Received(), std::vector<Bytes>{kGetCPLC});  // no selection, no probe

  // All callbacks failed: still a success, unless a card did not answer.
  const auto fail = [](sc::Reader&, sc::Card&, const codec::FactoryID&) -> errors::Result<> {
    return errors::Errorf("no");
  };
  EXPECT_TRUE(Each(fail).has_value());
  // Joins the two drives already in the list, so the walk now has two failing callbacks and one
  // reader that does not respond. Without a successful callback the unresponsive card decides the
  // result.
  Add(std::make_shared<FakeReader>("mute", errors::Errorf("cant connect to card: SCARD_W_UNRESPONSIVE_CARD")));
  r = Each(fail);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "SCARD_W_UNRESPONSIVE_CARD");
  // One success outweighs the unresponsive card.
  EXPECT_TRUE(Each([](sc::Reader&, sc::Card&, const codec::FactoryID&) -> errors::Result<> { return {}; }).has_value());

  remote_->readers.clear();
  // Having no reader is an error, whereas having readers whose cards are all skipped or whose
  // callbacks all fail is a success.
  r = Each(fail);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "no card found");
}

TEST_F(Terminal, PromiscuousMode) {
  PromiscuousMode = true;
  auto a = Drive();
  auto b = Drive();
  Add(std::make_shared<FakeReader>("a", a));
  Add(std::make_shared<FakeReader>("b", b));
  std::vector<std::string> ids;
  auto r = Each([&](sc::Reader&, sc::Card&, const codec::FactoryID& id) -> errors::Result<> {
    ids.push_back(id.String());
    return {};
  });
  ASSERT_TRUE(r.has_value());
  // 36 digits of "f" are the 18 bytes FF passed in place of a real id. One entry, although two
  // cards are present, means that the walk ended after the first success.
  EXPECT_EQ(ids, std::vector<std::string>{std::string(36, 'f')});
  // In this mode `Each` checks for the applet with a SELECT and a deselect; there is no CPLC read
  // and no version probe.
  EXPECT_EQ(a->Received(), (std::vector<Bytes>{kSelect, kDeselect}));
  EXPECT_EQ(a->Disconnects(), 1);
  // A card that is connected gets disconnected, so 0 means that "b" was not opened at all.
  EXPECT_EQ(b->Disconnects(), 0);  // the walk stopped

  // Execute takes the first usable card whatever its factory id.
  a->ClearReceived();
  std::uint16_t version = 0;
  // Neither drive has this id, so success shows that the id is not compared in this mode.
  r = Execute(ID("00112233445566778899aabbccddeeff0011"), [&](sc::Card&, std::uint16_t v) -> errors::Result<> {
    version = v;
    return {};
  });
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(version, 0x0401);
  EXPECT_EQ(a->Received(), (std::vector<Bytes>{kSelect, kProbe, kDeselect}));
}

// A controller that records the power calls and whether the card lock was free meanwhile.
class RecordingUSB : public usbcontrol::USBControl {
 public:
  bool IsEnabled() const override { return true; }
  void PowerOffUSB() override { Note("off"); }
  void PowerOnUSB() override { Note("on"); }
  void Note(const char* what) {
    // The call is recorded before `onPower` runs, because the hooks read `calls.back()` to learn
    // which call they are in.
    calls.push_back(what);
    if (TerminalLock.try_lock()) {
      TerminalLock.unlock();
    } else {
      // Stays set once a power call has found the lock taken, so a single check at the end covers
      // all of them.
      lockHeld = true;
    }
    if (onPower) onPower();
  }
  std::vector<std::string> calls;
  bool lockHeld = false;
  std::function<void()> onPower;
};

// `SleepFor` is a plain function pointer and its lambda cannot capture anything, so the vector
// that collects the waits is reached through this global. It must point to a live vector whenever
// a wait can happen.
std::vector<std::string>* waits = nullptr;

TEST_F(Terminal, ExecuteRetriesOnceAfterAPowerCycle) {
  auto usb = std::make_shared<RecordingUSB>();
  USBPowerControl = usb;
  std::vector<std::string> events;
  waits = &events;
  SleepFor = [](std::chrono::milliseconds d) { waits->push_back(format::Sprintf("wait %d", d.count())); };
  // Power calls and waits go into the same list, which makes their relative order checkable.
  usb->onPower = [&] { events.push_back(usb->calls.back()); };
  int calls = 0;
  const auto fn = [&](sc::Card&, std::uint16_t) -> errors::Result<> {
    ++calls;
    return {};
  };

  // Success at once: no power cycle.
  auto reader = Add(std::make_shared<FakeReader>("R", Drive()));
  ASSERT_TRUE(Execute(ID(), fn).has_value());
  EXPECT_TRUE(events.empty());

  // Not found twice: one cycle (off, 1 s, on, 1 s) and the second attempt's error.
  remote_->readers.clear();
  auto other = Add(std::make_shared<FakeReader>("R", Drive(Hex("00112233445566778899AABBCCDDEEFF0011"))));
  auto r = Execute(ID(), fn);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "no card found");
  EXPECT_EQ(events, (std::vector<std::string>{"off", "wait 1000", "on", "wait 1000"}));
  // Two connects are the two attempts: one before the power cycle, one after it, and no third.
  EXPECT_EQ(other->connects, 2);
  EXPECT_FALSE(usb->lockHeld);

  // Unresponsive, then the drive comes back after the power cycle.
  events.clear();
  remote_->readers.clear();
  Add(std::make_shared<FakeReader>("R", errors::Errorf("cant connect to card: SCARD_W_UNRESPONSIVE_CARD")));
  usb->onPower = [&] {
    events.push_back(usb->calls.back());
    // The hook runs at "off" and again at "on"; either way a working drive is in the list before
    // the second attempt asks for the readers.
    remote_->readers = {std::make_shared<FakeReader>("R", Drive())};
  };
  calls = 0;
  ASSERT_TRUE(Execute(ID(), fn).has_value());
  // The first attempt failed to connect, so the callback ran in the second attempt alone.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(events.size(), 4u);

  // Other failures are returned without a retry.
  events.clear();
  // Power calls no longer reach `events`, but the waits still do, so an empty list below still
  // rules out a power cycle.
  usb->onPower = nullptr;
  remote_->readers = {std::make_shared<FakeReader>("R", Drive())};
  r = Execute(ID(), [](sc::Card&, std::uint16_t) -> errors::Result<> { return errors::Errorf("callback failed"); });
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(events.empty());
  waits = nullptr;
}

TEST_F(Terminal, LockIsHeldForTheTransactionAndNotReentrant) {
  Add(std::make_shared<FakeReader>("R", Drive()));
  bool heldElsewhere = false;
  errors::Result<> inner;
  auto r = Execute(ID(), [&](sc::Card&, std::uint16_t) -> errors::Result<> {
    // The check needs a second thread: calling `try_lock` on a `std::mutex` from the thread that
    // already owns it is undefined behaviour. The `join` keeps the check inside the transaction.
    std::thread t([&] {
      heldElsewhere = !TerminalLock.try_lock();
      if (!heldElsewhere) TerminalLock.unlock();
    });
    t.join();
    // The nested call fails at once with an error and leaves the outer transaction alone, which
    // goes on to succeed because the callback does not return `inner`.
    inner = Each([](sc::Reader&, sc::Card&, const codec::FactoryID&) -> errors::Result<> { return {}; });
    return {};
  });
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(heldElsewhere);
  ASSERT_FALSE(inner.has_value());
  EXPECT_EQ(inner.error().Text(), "card transaction started inside a card transaction");
  EXPECT_TRUE(TerminalLock.try_lock());  // free again
  TerminalLock.unlock();
}

TEST_F(Terminal, ContextSources) {
  SmartCardAPI = 3;
  auto ctx = EstablishContext();
  ASSERT_FALSE(ctx.has_value());
  EXPECT_EQ(ctx.error().Text(), "unsupported smartcard driver selected");
  // `Each` passes the failure to open a context on unchanged, with no context text added to the
  // message.
  EXPECT_EQ(Each([](sc::Reader&, sc::Card&, const codec::FactoryID&) -> errors::Result<> { return {}; }).error().Text(),
            "unsupported smartcard driver selected");

  // The emulator address replaces every flavour; nothing is contacted.
  ::quorvel::smartcard::fakepcscd::FakeDaemon daemon;
  const auto saved = ::quorvel::smartcard::pcsc::SocketPath;
  ::quorvel::smartcard::pcsc::SocketPath = daemon.Path();
  SmartCardAPI = WREN;
  // No peer is needed at this address: opening the context, listing the reader, asking for a card
  // and releasing all succeed without a connection.
  EmulatorAddress = "127.0.0.1:1";
  ctx = EstablishContext();
  ASSERT_TRUE(ctx.has_value());
  auto readers = ctx->ListReadersWithCard();
  ASSERT_TRUE(readers.has_value());
  ASSERT_EQ(readers->size(), 1u);
  EXPECT_EQ((*readers)[0]->Name(), "127.0.0.1:1");
  EXPECT_TRUE((*readers)[0]->IsCardPresent());
  EXPECT_TRUE(ctx->Release().has_value());
  EXPECT_EQ(daemon.Accepted(), 0);
  ::quorvel::smartcard::pcsc::SocketPath = saved;

  // The remote terminal needs its server.
  EmulatorAddress.clear();
  SmartCardAPI = RemoteTerminal;
  SetRemoteTerminalContext(nullptr);
  ctx = EstablishContext();
  ASSERT_FALSE(ctx.has_value());
  EXPECT_EQ(ctx.error().Text(), "remote terminal service is not started");
}

TEST_F(Terminal, LibraryFlavourWithoutTheLibrary) {
  sc::vole::SetLibrary(sc::vole::NoLibrary());
  SmartCardAPI = VOLE;
  Lines lines(logger::DebugLevel);
  auto r = Execute(ID(), [](sc::Card&, std::uint16_t) -> errors::Result<> { return {}; });
  auto e = Each([](sc::Reader&, sc::Card&, const codec::FactoryID&) -> errors::Result<> { return {}; });
  // The library is put back before the first `ASSERT`, because a failing one returns from the test
  // at once and would leave later tests without a library.
  sc::vole::SetLibrary(sc::vole::SystemLibrary());
  for (const auto& res : {r, e}) {
    ASSERT_FALSE(res.has_value());
    std::shared_ptr<const sc::vole::Error> code;
    ASSERT_TRUE(errors::As(res.error(), code));
    EXPECT_EQ(code->Code(), 0x8010001Fu);
  }
  // A failure to open the context is returned and not logged, so the caller is the one to report
  // it.
  EXPECT_TRUE(lines.Get().empty());
}

}  // namespace
}  // namespace quorvel::terminal

namespace quorvel::terminal {
namespace {

// Through the daemon socket flavour: every transaction releases its daemon context and
// disconnects every card it connected, whatever the way out.
TEST(TerminalDaemon, EveryContextAndCardIsReleased) {
  namespace fake = ::quorvel::smartcard::fakepcscd;
  fake::FakeDaemon daemon;
  const auto saved = ::quorvel::smartcard::pcsc::SocketPath;
  ::quorvel::smartcard::pcsc::SocketPath = daemon.Path();
  // Captured by reference in `driveAnswers`, so a case can switch the SELECT answer while the
  // daemon already holds the slot.
  bool selectRefused = false;
  const auto driveAnswers = [&](std::span<const std::uint8_t> c) {
    const Bytes cmd(c.begin(), c.end());
    if (cmd == kGetCPLC) return Cat(Cat(Hex("9F7F2A"), kCPLC), Hex("9000"));
    if (cmd == kSelect) return selectRefused ? Hex("6A82") : Hex("9000");
    if (cmd == kProbe) return Hex("0401 9000");
    return Hex("9000");
  };
  // Gives the same answer to every command: another drive's CPLC without the 9F 7F header.
  daemon.AddSlot({.name = "Other Reader", .atr = kNXP, .answer = [](std::span<const std::uint8_t>) {
                    return Cat(Hex("00112233445566778899AABBCCDDEEFF0011"), Hex("9000"));
                  }});
  daemon.AddSlot({.name = "Drive Reader", .atr = kNXP, .answer = driveAnswers});
  // Placed last on purpose: a search that finds no match ends on a failed connect, which is why
  // the "not found" case expects the unresponsive error and not "no card found". The cases that
  // find the drive stop one reader earlier.
  daemon.AddSlot({.name = "Mute Reader", .connectRv = 0x80100066});

  const auto ok = [](sc::Card&, std::uint16_t) -> errors::Result<> { return {}; };
  const auto fails = [](sc::Card&, std::uint16_t) -> errors::Result<> { return errors::Errorf("callback failed"); };
  struct Case {
    const char* name;
    std::function<errors::Result<>()> run;
    std::string err;
  } cases[] = {
      {"success", [&] { return Execute(ID(), ok); }, ""},
      {"callback failure", [&] { return Execute(ID(), fails); }, "callback failed"},
      {"not found", [&] { return Execute(ID("ffffffffffffffffffffffffffffffffffff"), ok); }, "SCARD_W_UNRESPONSIVE_CARD"},
      {"select refused", [&] {
         // The refusal is switched on for this one run, so the other cases do not depend on their
         // place in the table.
         selectRefused = true;
         auto r = Execute(ID(), ok);
         selectRefused = false;
         return r;
       }, "6A82 - SW_FILE_NOT_FOUND"},
      {"each", [&] {
         // The walk includes the mute reader, but the callbacks that succeeded on the other two
         // cards outweigh it and the result is a success.
         return Each([](sc::Reader&, sc::Card&, const codec::FactoryID&) -> errors::Result<> { return {}; });
       }, ""},
  };
  for (const auto& c : cases) {
    auto r = c.run();
    EXPECT_EQ(r.has_value() ? std::string() : r.error().Text(), c.err) << c.name;
    // Checked after each case and not once at the end, so a context or card left open is reported
    // under the name of the case that caused it.
    EXPECT_EQ(daemon.LiveContexts(), 0) << c.name;
    EXPECT_EQ(daemon.ConnectedCards(), 0) << c.name;
  }
  // One connection and one context per transaction.
  EXPECT_EQ(daemon.Accepted(), 5);
  ::quorvel::smartcard::pcsc::SocketPath = saved;
}

}  // namespace
}  // namespace quorvel::terminal
