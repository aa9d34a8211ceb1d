/*
 * Checks the binding and the reader and card classes against an in-memory PC/SC table, without
 * hardware. `FakeLibrary` answers from named slots and records timeouts, commands and disconnects,
 * which the tests compare with exact values. The fixture installs a new fake for each test and
 * afterwards restores the system table and the T=0 switch, since both outlive a test. The last
 * test runs outside the fixture on `NoLibrary` and puts the table back itself.
 */
#include "orvane/common/lib/smartcard/vole/vole.h"

#include <gtest/gtest.h>

#include <map>

#include "orvane/common/lib/applet/scripted_card_test.h"
#include "orvane/common/lib/logger/logger.h"

namespace orvane::common::lib::smartcard::vole {
namespace {

using Bytes = std::vector<std::uint8_t>;
using applet::testing::CapturedLog;

// A library of readers in memory; records what it is given.
class FakeLibrary final : public Library {
 public:
  // A test sets just the fields it is about. A non-zero `statusRv` makes `Status` fail although
  // `Connect` succeeded, and without an `answer` each command gets 90 00.
  struct Slot {
    StateFlag state = 0x20 | 0x10;
    Bytes atr;
    std::uint32_t statusRv = 0;
    std::function<Bytes(const Bytes&)> answer;
  };
  std::map<std::string, Slot> slots;
  // The map sorts by name, so the listing order is kept separately.
  std::vector<std::string> order;
  std::vector<Bytes> sent;
  std::vector<std::uint32_t> timeouts;
  std::vector<std::pair<std::uintptr_t, Disposition>> disconnects;
  // Handle to reader name. Entries stay after a disconnect, so handle numbers are not reused
  // within a test.
  std::map<std::uintptr_t, std::string> cards;

  void Add(std::string name, Slot s) {
    order.push_back(name);
    slots[name] = std::move(s);
  }

  std::uint32_t EstablishContext(std::uint32_t, std::uintptr_t* ctx) override {
    *ctx = 77;
    return 0;
  }
  std::uint32_t ReleaseContext(std::uintptr_t) override { return 0; }
  std::uint32_t IsValidContext(std::uintptr_t) override { return 0; }
  std::uint32_t Cancel(std::uintptr_t) override { return 0; }
  std::uint32_t ListReaders(std::uintptr_t, std::string* multi) override {
    // No readers is an error code here and not an empty list; `ListFailuresAreWrapped` relies on
    // it.
    if (order.empty()) return 0x8010002E;  // SCARD_E_NO_READERS_AVAILABLE
    multi->clear();
    // Readers A, B and C give "A\0B\0C\0" and, with the closing zero below, 7 bytes.
    for (const auto& n : order) multi->append(n).push_back('\0');
    multi->push_back('\0');
    return 0;
  }
  // The explicit length 22 (20 characters and two zeros) is needed, as a string built from the
  // literal alone would stop at the first zero.
  std::uint32_t ListReaderGroups(std::uintptr_t, std::string* multi) override {
    *multi = std::string("SCard$DefaultReaders\0\0", 22);
    return 0;
  }
  std::uint32_t GetStatusChange(std::uintptr_t, std::uint32_t timeoutMs, std::span<ReaderState> states) override {
    // One entry per call, however many readers it covers, so a test can tell a joint query from
    // separate ones.
    timeouts.push_back(timeoutMs);
    for (auto& s : states) {
      auto it = slots.find(s.Reader);
      if (it == slots.end()) return 0x80100009;  // SCARD_E_UNKNOWN_READER
      s.EventState = it->second.state;
      s.Atr = it->second.atr;
    }
    return 0;
  }
  std::uint32_t Connect(std::uintptr_t, const std::string& reader, ShareMode, Protocol, std::uintptr_t* card,
                        Protocol* active) override {
    *card = 1000 + cards.size();
    // The handle was taken from the map's size before this insertion: the first card is 1000, the
    // second 1001.
    cards[*card] = reader;
    *active = 1;
    return 0;
  }
  std::uint32_t Disconnect(std::uintptr_t card, Disposition d) override {
    disconnects.emplace_back(card, d);
    return 0;
  }
  std::uint32_t Reconnect(std::uintptr_t, ShareMode, Protocol, Disposition, Protocol*) override { return 0; }
  std::uint32_t BeginTransaction(std::uintptr_t) override { return 0; }
  std::uint32_t EndTransaction(std::uintptr_t, Disposition) override { return 0; }
  std::uint32_t Status(std::uintptr_t card, std::string* reader, State*, Protocol*, Bytes* atr) override {
    const Slot& s = slots[cards[card]];
    if (s.statusRv) return s.statusRv;
    // Pins the capacities the binding must offer, `kStatusReaderBuffer` and `kMaxATR`; the real
    // library writes into these buffers.
    EXPECT_EQ(reader->size(), 129u);
    EXPECT_EQ(atr->size(), 33u);
    *reader = cards[card];
    *atr = s.atr;
    return 0;
  }
  std::uint32_t Transmit(std::uintptr_t card, Protocol, std::span<const std::uint8_t> command, Bytes* recv) override {
    EXPECT_EQ(recv->size(), 65548u);
    // Copied, because the span is only a view of the caller's bytes.
    sent.emplace_back(command.begin(), command.end());
    const auto& answer = slots[cards[card]].answer;
    *recv = answer ? answer(sent.back()) : Bytes{0x90, 0x00};
    return 0;
  }
  std::uint32_t Control(std::uintptr_t, std::uint32_t, std::span<const std::uint8_t>, Bytes*) override { return 0; }
  std::uint32_t GetAttrib(std::uintptr_t, Attrib, Bytes*) override { return 0; }
  std::uint32_t SetAttrib(std::uintptr_t, Attrib, std::span<const std::uint8_t>) override { return 0; }
  std::string ErrorText(std::uint32_t code) override { return format::Sprintf("code %X", code); }
};

class Vole : public ::testing::Test {
 protected:
  void SetUp() override { SetLibrary(lib_); }
  void TearDown() override {
    // `SetLibrary` takes a reference and `lib_` dies with the fixture, so the table must be
    // replaced before that.
    SetLibrary(SystemLibrary());
    AdaptT0Protocol = false;
  }
  FakeLibrary lib_;
};

TEST_F(Vole, ListsReadersHoldingACardWithATenMillisecondQuery) {
  // Only bit 0x20 decides: 0x22 has it, while 0x12 (0x10 and 0x02) does not, so B drops out of the
  // list.
  lib_.Add("A", {.state = 0x22});
  lib_.Add("B", {.state = 0x12});  // no card bit
  lib_.Add("C", {.state = 0x20, .atr = {0x3B, 0x80, 0x80, 0x01, 0x01}});
  auto ctx = EstablishContext();
  ASSERT_TRUE(ctx.has_value());
  auto readers = ctx->ListReadersWithCard();
  ASSERT_TRUE(readers.has_value());
  ASSERT_EQ(readers->size(), 2u);
  EXPECT_EQ((*readers)[0]->Name(), "A");
  EXPECT_EQ((*readers)[1]->Name(), "C");
  // A single entry of 10 shows that all three readers were asked in one call.
  EXPECT_EQ(lib_.timeouts, std::vector<std::uint32_t>{10});

  // Share mode 1 is exclusive; protocols 3 offers both T=0 (1) and T=1 (2).
  auto card = (*readers)[1]->Connect(1, 3);
  ASSERT_TRUE(card.has_value());
  EXPECT_EQ((*card)->ATR().String(), "3b80800101");
  ASSERT_TRUE((*card)->Disconnect().has_value());
  ASSERT_EQ(lib_.disconnects.size(), 1u);
  EXPECT_EQ(lib_.disconnects[0].second, 1u);  // reset

  auto groups = ctx->ListReaderGroups();
  ASSERT_TRUE(groups.has_value());
  // The closing empty string of the list must not turn up as a group name.
  EXPECT_EQ(*groups, std::vector<std::string>{"SCard$DefaultReaders"});
}

TEST_F(Vole, T0AdaptationAndAnswerCheck) {
  lib_.Add("R", {.answer = [](const Bytes& c) {
                   // 61 04 says that four bytes are waiting; the next line answers the GET
                   // RESPONSE (00 C0) that fetches them with four data bytes and 90 00.
                   if (c == Bytes{0x00, 0x00, 0x00, 0x00, 0x00}) return Bytes{0x61, 0x04};
                   if (c == Bytes{0x00, 0xC0, 0x00, 0x00, 0x04}) return Bytes{0x04, 0x01, 0x02, 0x03, 0x90, 0x00};
                   if (c == Bytes{0x00, 0x01, 0x00, 0x00}) return Bytes{0x61, 0x04};
                   return Bytes{0x6A};
                 }});
  auto ctx = EstablishContext();
  ASSERT_TRUE(ctx.has_value());
  ReaderImpl reader(*ctx, "R");
  auto card = reader.Connect(1, 3);
  ASSERT_TRUE(card.has_value());

  AdaptT0Protocol = true;
  auto r = (*card)->TransmitAPDU(CommandAPDU{0x00, 0x00, 0x00, 0x00});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(Bytes(*r), (Bytes{0x04, 0x01, 0x02, 0x03, 0x90, 0x00}));
  // The four-byte command went out with a zero fifth byte, and the 04 of the status became the
  // last byte of the follow-up command.
  EXPECT_EQ(lib_.sent, (std::vector<Bytes>{{0x00, 0x00, 0x00, 0x00, 0x00}, {0x00, 0xC0, 0x00, 0x00, 0x04}}));

  // With the switch off the command goes out as four bytes, which the third branch of the script
  // matches, and no follow-up is sent.
  AdaptT0Protocol = false;
  r = (*card)->TransmitAPDU(CommandAPDU{0x00, 0x01, 0x00, 0x00});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(Bytes(*r), (Bytes{0x61, 0x04}));  // handed back as it came

  // Matches no scripted command, so the single byte 6A comes back, too short to hold a status
  // word.
  r = (*card)->TransmitAPDU(CommandAPDU{0x00, 0x02, 0x00, 0x00});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "invalid response size 1, it shouldn't be less 2");
  // The last log entry is the outermost wrapping, while `Text` remains that of the cause. 1000 is
  // the first handle the fake gives out.
  EXPECT_EQ(r.error()->CallLog.back().Message,
            "failed to parse response '6a' for apdu command '00 02 00 00' of smartcard id '1000'");
}

TEST_F(Vole, StatusFailureOnConnect) {
  lib_.Add("R", {.statusRv = 0x80100069});
  auto ctx = EstablishContext();
  ASSERT_TRUE(ctx.has_value());
  ReaderImpl reader(*ctx, "R");
  auto card = reader.Connect(1, 3);
  ASSERT_FALSE(card.has_value());
  EXPECT_EQ(card.error().Text(), "code 80100069");
  EXPECT_EQ(card.error()->CallLog.back().Message, "failed to retrieve card status in reader 'R'");
  // The caller gets no card object to disconnect, so `Connect` has to release the handle itself.
  EXPECT_EQ(lib_.disconnects.size(), 1u);  // not left connected
}

// No reader is added, so the fake's listing fails with 0x8010002E.
TEST_F(Vole, ListFailuresAreWrapped) {
  auto ctx = EstablishContext();
  ASSERT_TRUE(ctx.has_value());
  auto readers = ctx->ListReadersWithCard();
  ASSERT_FALSE(readers.has_value());
  EXPECT_EQ(readers.error().Text(), "code 8010002E");
  EXPECT_EQ(readers.error()->CallLog.back().Message, "failed to list smartcard readers");
}

TEST(VoleWithoutLibrary, EveryCallFailsWithUnexpected) {
  SetLibrary(NoLibrary());
  auto ctx = EstablishContext();
  ASSERT_FALSE(ctx.has_value());
  std::shared_ptr<const Error> e;
  // The texts are empty without the library, so the typed cause with its code is what identifies
  // the failure.
  ASSERT_TRUE(errors::As(ctx.error(), e));
  EXPECT_EQ(e->Code(), kUnexpected);
  EXPECT_EQ(ctx.error().Text(), "");

  Context none;
  EXPECT_FALSE(none.Release().has_value());
  auto list = none.ListReadersWithCard();
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error()->CallLog.back().Message, "failed to list smartcard readers");

  {
    CapturedLog log;
    ReaderImpl reader(none, "R");
    EXPECT_FALSE(reader.IsCardPresent());
    reader.WaitUntilCardRemoved();  // returns at once
    const std::string text = log.Text();
    // One warning from each of the two calls: a failed query counts as no card, so the wait ends
    // after its first one.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
    EXPECT_NE(text.find("level=warning msg=\"failed to get smartcard reader \\\"R\\\" status: "),
              std::string::npos);
    auto c = reader.Connect(1, 3);
    ASSERT_FALSE(c.has_value());
    // The failure comes from the connect step, before any status is read, hence this message and
    // not the card status one.
    EXPECT_EQ(c.error()->CallLog.back().Message, "failed connect smartcard in reader 'R'");
  }
  SetLibrary(SystemLibrary());
}

}  // namespace
}  // namespace orvane::common::lib::smartcard::vole
