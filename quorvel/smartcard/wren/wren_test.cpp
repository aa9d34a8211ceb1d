/*
 * Runs contexts, readers and cards against a fake daemon and checks both the results and the bytes
 * that reached it. The fixture points the process-wide socket path at its own daemon, so a test
 * adds slots first, then establishes a context, connects and transmits. Slots carry scripted
 * answers and states, and the daemon's request record shows what was really sent. Error tests
 * compare the innermost text and the chain of wrapping messages.
 */
#include "quorvel/smartcard/wren/wren.h"

#include <gtest/gtest.h>

#include <cstring>

#include "quorvel/smartcard/fakepcscd/fakepcscd.h"

namespace quorvel::smartcard::wren {
namespace {

using ::quorvel::smartcard::fakepcscd::Bytes;
using ::quorvel::smartcard::fakepcscd::FakeDaemon;
using ::quorvel::smartcard::fakepcscd::Slot;
namespace wire = ::quorvel::smartcard::pcsc::wire;
namespace format = ::orvane::common::lib::format;
using sc::AdaptT0Protocol;
using sc::Card;
using sc::CommandAPDU;

// The messages come innermost first, so back() is the outermost one, added last on the way up.
std::vector<std::string> Contexts(const errors::Error& e) {
  std::vector<std::string> out;
  for (const auto& c : e->CallLog) out.push_back(c.Message);
  return out;
}

// The command bytes of every transmit the daemon received.
std::vector<Bytes> Sent(const FakeDaemon& d) {
  std::vector<Bytes> out;
  for (const auto& r : d.Requests()) {
    // The APDU follows 8 bytes and the fixed Transmit struct in the recorded request; a transmit
    // request shorter than that would make the range invalid.
    if (r.command == wire::kTransmit) out.emplace_back(r.bytes.begin() + 8 + sizeof(wire::Transmit), r.bytes.end());
  }
  return out;
}

// Saves and restores the two process-wide settings the tests touch, the socket path and the T=0
// flag, so that no test leaks them into the next. The daemon is a member and thus exists before
// SetUp asks for its path.
class Wren : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = pcsc::SocketPath;
    pcsc::SocketPath = daemon_.Path();
  }
  void TearDown() override {
    pcsc::SocketPath = saved_;
    AdaptT0Protocol = false;
  }
  // Connects the card of the only reader.
  std::shared_ptr<Card> ConnectOnly(Context& ctx) {
    // Uses EXPECT because ASSERT needs a void function; callers must check for a null card
    // themselves.
    auto readers = ctx.ListReadersWithCard();
    EXPECT_TRUE(readers.has_value());
    if (!readers || readers->size() != 1) return nullptr;
    auto card = (*readers)[0]->Connect(1, 3);
    EXPECT_TRUE(card.has_value());
    return card ? *card : nullptr;
  }

  FakeDaemon daemon_;
  std::string saved_;
};

// With adaptation on, 00 00 00 00 goes out with a 00 appended. The answer 61 10 then triggers 00
// C0 00 00 10, whose last byte is the 10 just announced, and only the second answer, 04 01 90 00,
// reaches the caller.
TEST_F(Wren, T0AdaptationAroundOneExchange) {
  daemon_.AddSlot({.name = "R", .atr = {0x3B, 0x80, 0x80, 0x01, 0x01}, .answer = [](std::span<const std::uint8_t> c) {
                     const Bytes cmd(c.begin(), c.end());
                     if (cmd == Bytes{0x00, 0x00, 0x00, 0x00, 0x00}) return Bytes{0x61, 0x10};
                     if (cmd == Bytes{0x00, 0xC0, 0x00, 0x00, 0x10}) return Bytes{0x04, 0x01, 0x90, 0x00};
                     // This four-byte form arrives only when adaptation is off; its 61 02 must
                     // then come back as it is, with no follow-up command.
                     if (cmd == Bytes{0x00, 0x00, 0x00, 0x00}) return Bytes{0x61, 0x02};
                     if (cmd == Bytes{0x00, 0x11, 0x00, 0x00, 0x00}) return Bytes{0x6A, 0x82};
                     if (cmd == Bytes{0x00, 0x12, 0x00, 0x00, 0x00}) return Bytes{0x01, 0x61, 0x05};
                     return Bytes{0x90, 0x00};
                   }});
  auto ctx = EstablishContext();
  ASSERT_TRUE(ctx.has_value());
  auto card = ConnectOnly(*ctx);
  ASSERT_TRUE(card);
  EXPECT_EQ(card->ATR().String(), "3b80800101");

  struct Case {
    bool t0;
    Bytes apdu;
    Bytes answer;
    std::vector<Bytes> sent;
  } cases[] = {
      {true, {0x00, 0x00, 0x00, 0x00}, {0x04, 0x01, 0x90, 0x00}, {{0x00, 0x00, 0x00, 0x00, 0x00}, {0x00, 0xC0, 0x00, 0x00, 0x10}}},
      {true, {0x00, 0x11, 0x00, 0x00}, {0x6A, 0x82}, {{0x00, 0x11, 0x00, 0x00, 0x00}}},
      {true, {0x00, 0x12, 0x00, 0x00}, {0x01, 0x61, 0x05}, {{0x00, 0x12, 0x00, 0x00, 0x00}}},  // data before 61 xx
      {true, {0x00, 0xA4, 0x04, 0x00, 0x00}, {0x90, 0x00}, {{0x00, 0xA4, 0x04, 0x00, 0x00}}},  // not 4 bytes
      {false, {0x00, 0x00, 0x00, 0x00}, {0x61, 0x02}, {{0x00, 0x00, 0x00, 0x00}}},
  };
  for (const auto& c : cases) {
    // Changed between exchanges on one connected card, so the flag has to take effect at each
    // transmit and not at connect.
    AdaptT0Protocol = c.t0;
    // The daemon's record grows over all cases; the count taken here lets the comparison below see
    // only the commands of this case.
    const auto before = Sent(daemon_).size();
    auto r = card->TransmitAPDU(CommandAPDU(c.apdu));
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(Bytes(*r), c.answer) << CommandAPDU(c.apdu).String();
    const auto sent = Sent(daemon_);
    EXPECT_EQ(std::vector<Bytes>(sent.begin() + before, sent.end()), c.sent) << CommandAPDU(c.apdu).String();
  }
  ASSERT_TRUE(card->Disconnect().has_value());
  ASSERT_TRUE(ctx->Release().has_value());
}

// A one-byte answer passes the raw Transmit and is refused only when the APDU layer looks for a
// status word.
TEST_F(Wren, ShortAnswerAndFailedTransmitMessages) {
  daemon_.AddSlot({.name = "R", .answer = [](std::span<const std::uint8_t>) { return Bytes{0x90}; }});
  auto ctx = EstablishContext();
  ASSERT_TRUE(ctx.has_value());
  auto card = ConnectOnly(*ctx);
  ASSERT_TRUE(card);
  // The daemon chooses the handle, so the expected messages are built from the real one.
  const auto id = std::static_pointer_cast<CardImpl>(card)->ID();
  auto r = card->TransmitAPDU(CommandAPDU{0x80, 0xCA, 0x9F, 0x7F, 0x00});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "invalid response size 1, it shouldn't be less 2");
  EXPECT_EQ(Contexts(r.error()).back(),
            format::Sprintf("failed to parse response '90' for apdu command '80 CA 9F 7F 00' of smartcard id '%v'", id));

  ASSERT_TRUE(card->Disconnect().has_value());
  // The session is still open, so the command reaches the daemon, which refuses the handle; the
  // closed-connection error does not arise here.
  auto t = card->TransmitAPDU(CommandAPDU{0x00, 0x00, 0x00, 0x00});  // the handle is gone
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().Text(), "transmission failed: SCARD_E_INVALID_HANDLE");
  EXPECT_EQ(Contexts(t.error()),
            (std::vector<std::string>{"transmission failed: SCARD_E_INVALID_HANDLE", format::Sprintf("failed to transmit command 00000000 to smartcard id %v", id),
                                      format::Sprintf("failed to transmit apdu command '00 00 00 00' to smartcard id '%v'", id)}));
  ASSERT_TRUE(ctx->Release().has_value());
}

// Presence alone is not enough for the filtered list: the unpowered slot is left out, while the
// mute one is listed and fails only at Connect.
TEST_F(Wren, ReaderListsAndConnectFailures) {
  {
    auto ctx = EstablishContext();
    ASSERT_TRUE(ctx.has_value());
    auto none = ctx->ListReadersWithCard();
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());  // no reader at all
    ASSERT_TRUE(ctx->Release().has_value());
  }
  daemon_.AddSlot({.name = "powered"});
  daemon_.AddSlot({.name = "unpowered", .state = wire::kStatePresent});
  daemon_.AddSlot({.name = "empty", .state = wire::kStateAbsent});
  daemon_.AddSlot({.name = "mute", .connectRv = 0x80100066});
  auto ctx = EstablishContext();
  ASSERT_TRUE(ctx.has_value());
  auto all = ctx->ListReaders();
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->size(), 4u);
  auto with = ctx->ListReadersWithCard();
  ASSERT_TRUE(with.has_value());
  std::vector<std::string> names;
  for (auto& r : *with) names.push_back(r->Name());
  EXPECT_EQ(names, (std::vector<std::string>{"powered", "mute"}));
  EXPECT_TRUE((*with)[0]->IsCardPresent());
  // Index 1 is the unpowered slot, since readers come in the order the slots were added.
  EXPECT_FALSE((*all)[1]->IsCardPresent());

  auto c = (*with)[1]->Connect(1, 3);
  ASSERT_FALSE(c.has_value());
  EXPECT_NE(format::Sprintf("%v", c.error()).find("SCARD_W_UNRESPONSIVE_CARD"), std::string::npos);
  EXPECT_EQ(Contexts(c.error()).back(), "failed connect smartcard in reader 'mute'");
  ASSERT_TRUE(ctx->Release().has_value());
}

TEST_F(Wren, ReleaseClosesTheDaemonConnection) {
  daemon_.AddSlot({.name = "R"});
  auto ctx = EstablishContext();
  ASSERT_TRUE(ctx.has_value());
  auto readers = ctx->ListReadersWithCard();
  ASSERT_TRUE(readers.has_value());
  // Listing readers opens no context of its own, so the count stays at one.
  EXPECT_EQ(daemon_.LiveContexts(), 1);
  ASSERT_TRUE(ctx->Release().has_value());
  EXPECT_EQ(daemon_.LiveContexts(), 0);
  // The daemon sees the connection end.
  EXPECT_TRUE(daemon_.WaitOpenConnections(0));
  // Everything made from the context now fails cleanly.
  EXPECT_FALSE((*readers)[0]->Connect(1, 3).has_value());
  // The snapshot still shows a card, but the closed session is checked before it and gives false.
  EXPECT_FALSE((*readers)[0]->IsCardPresent());
  EXPECT_FALSE(ctx->Release().has_value());
}

// Has no fixture, so it saves and restores the socket path itself.
TEST(WrenConnect, DaemonMissing) {
  const auto saved = pcsc::SocketPath;
  pcsc::SocketPath = "/nonexistent-dir/pcscd.comm";
  auto ctx = EstablishContext();
  // Restored before the first ASSERT, which would leave the test early and keep the bad path for
  // later tests.
  pcsc::SocketPath = saved;
  ASSERT_FALSE(ctx.has_value());
  EXPECT_EQ(ctx.error().Text(), "can't connect to PCSCD");
  EXPECT_EQ(Contexts(ctx.error()).back(), "failed to connect to pcsclite");
}

}  // namespace
}  // namespace quorvel::smartcard::wren
