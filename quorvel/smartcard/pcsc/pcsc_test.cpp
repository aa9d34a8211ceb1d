/*
 * Runs the PC/SC client against a fake daemon in the same process and checks both directions of
 * the socket protocol: the request bytes the daemon recorded, and how the client treats odd,
 * broken or absent replies. The fixture points the global SocketPath at its own daemon for each
 * test and puts the old path back afterwards. Tests add slots or set a hook before talking to the
 * daemon, then compare results and exact error texts. The last two tests need no daemon.
 */
#include "quorvel/smartcard/pcsc/pcsc.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstring>

#include "quorvel/smartcard/fakepcscd/fakepcscd.h"

namespace quorvel::smartcard::pcsc {
namespace {

using fakepcscd::Bytes;
using fakepcscd::FakeDaemon;
using fakepcscd::Request;
using fakepcscd::Slot;

// Host-order 32-bit words as bytes, the way the daemon reads them.
Bytes Words(std::initializer_list<std::uint32_t> ws) {
  // Each word is copied as its memory image, so the expected bytes follow the host's byte order
  // just as the wire structures do.
  Bytes out;
  for (std::uint32_t w : ws) {
    std::uint8_t b[4];
    std::memcpy(b, &w, 4);
    out.insert(out.end(), b, b + 4);
  }
  return out;
}

Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class PcscClient : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_path_ = SocketPath;
    // The member daemon_ is built before SetUp runs, so its path is already known; Connect has to
    // come after this assignment.
    SocketPath = daemon_.Path();
  }
  void TearDown() override { SocketPath = saved_path_; }

  std::unique_ptr<PCSCLiteClient> Connect() {
    // A fatal assertion cannot be used in a function that returns a value, so a failed connect is
    // noted here and comes back as null. Callers stop on it with ASSERT_TRUE(c).
    auto c = PCSCLiteConnect();
    EXPECT_TRUE(c.has_value());
    return c ? std::move(*c) : nullptr;
  }

  FakeDaemon daemon_;
  std::string saved_path_;
};

TEST_F(PcscClient, RequestsAreByteExact) {
  daemon_.AddSlot({.name = "Reader A", .atr = {0x3B, 0x80, 0x80, 0x01, 0x01},
                   .answer = [](std::span<const std::uint8_t>) { return Bytes{0x01, 0x02, 0x90, 0x00}; }});
  auto c = Connect();
  ASSERT_TRUE(c);
  auto ctx = c->EstablishContext();
  ASSERT_TRUE(ctx.has_value());
  auto readers = c->ListReaders();
  ASSERT_TRUE(readers.has_value());
  ASSERT_EQ(readers->size(), 1u);
  EXPECT_EQ((*readers)[0]->Name(), "Reader A");
  auto conn = c->CardConnect(*ctx, "Reader A", 1, 3);
  ASSERT_TRUE(conn.has_value()) << conn.error().Text();
  EXPECT_EQ(conn->activeProtocol, 2u);
  // The size of this buffer goes out as recvLength, which is the 258 in the transmit record
  // checked below.
  std::array<std::uint8_t, 258> buf;
  const Bytes cmd = {0x80, 0xCA, 0x9F, 0x7F, 0x00};
  auto n = c->Transmit(conn->card, conn->activeProtocol, cmd, buf);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + *n), (Bytes{0x01, 0x02, 0x90, 0x00}));
  ASSERT_TRUE(c->CardDisconnect(conn->card).has_value());
  ASSERT_TRUE(c->ReleaseContext(*ctx).has_value());

  const auto reqs = daemon_.Requests();
  // Six requests for six calls: connecting to the socket sends nothing by itself.
  ASSERT_EQ(reqs.size(), 6u);
  EXPECT_EQ(reqs[0].bytes, Words({12, 1, 2, 0, 0}));
  EXPECT_EQ(reqs[1].bytes, Words({0, 18}));
  Bytes name(128, 0);
  std::memcpy(name.data(), "Reader A", 8);
  // The size word counts the record only: 4 bytes of context, 128 of name and five words of 4 make
  // 152. The last three words are the card, protocol and result fields, sent as zero for the
  // daemon to fill.
  EXPECT_EQ(reqs[2].bytes, Cat(Cat(Words({152, 4, *ctx}), name), Words({1, 3, 0, 0, 0})));
  const auto card = static_cast<std::uint32_t>(conn->card);
  // The size stays 32 although 5 command bytes follow; their number travels in sendLength, the
  // word after the first 8.
  EXPECT_EQ(reqs[3].bytes, Cat(Words({32, 9, card, 2, 8, 5, 3, 8, 258, 0}), cmd));
  EXPECT_EQ(reqs[4].bytes, Words({12, 6, card, 1, 0}));
  EXPECT_EQ(reqs[5].bytes, Words({8, 2, *ctx, 0}));
  EXPECT_EQ(daemon_.LiveContexts(), 0);
}

TEST_F(PcscClient, ReaderNameIsCutTo128BytesWithoutTerminator) {
  const std::string longName(140, 'r');
  daemon_.AddSlot({.name = longName});
  auto c = Connect();
  ASSERT_TRUE(c);
  auto readers = c->ListReaders();
  ASSERT_TRUE(readers.has_value());
  EXPECT_EQ((*readers)[0]->Name(), std::string(128, 'r'));  // full field: all 128 bytes
  ASSERT_TRUE(c->CardConnect(7, longName, 1, 3).has_value());
  const auto req = daemon_.Requests().back();
  // The name starts after the 8-byte header and the 4-byte context, at 12, and ends at 12 + 128 =
  // 140. The share mode must follow there directly, so the 12 surplus characters may not spill
  // into it.
  EXPECT_EQ(Bytes(req.bytes.begin() + 12, req.bytes.begin() + 140), Bytes(128, 'r'));
  EXPECT_EQ(Bytes(req.bytes.begin() + 140, req.bytes.end()), Words({1, 3, 0, 0, 0}));
}

TEST_F(PcscClient, ReaderTableCountAndStates) {
  daemon_.AddSlot({.name = "with card"});
  daemon_.AddSlot({.name = "present only", .state = wire::kStatePresent});
  daemon_.AddSlot({.name = ""});  // ends the count
  daemon_.AddSlot({.name = "after the gap"});
  auto c = Connect();
  ASSERT_TRUE(c);
  auto n = c->SyncReaders();
  ASSERT_TRUE(n.has_value());
  // Counting stops at the first empty name, so the fourth slot is left out of the count although
  // its record is still readable in the table.
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(c->ReaderCount(), 2);
  const auto table = c->Readers();
  EXPECT_TRUE(table[0].IsCardPresent());
  EXPECT_FALSE(table[1].IsCardPresent());  // present but not powered
  EXPECT_EQ(table[3].Name(), "after the gap");

  // A failed sync keeps the old count.
  daemon_.Stop();
  EXPECT_FALSE(c->SyncReaders().has_value());
  EXPECT_EQ(c->ReaderCount(), 2);
}

TEST_F(PcscClient, DaemonCodesAreNamed) {
  daemon_.AddSlot({.name = "R", .connectRv = 0x80100066});
  auto c = Connect();
  ASSERT_TRUE(c);
  auto conn = c->CardConnect(1, "R", 1, 3);
  ASSERT_FALSE(conn.has_value());
  EXPECT_EQ(conn.error().Text(), "cant connect to card: SCARD_W_UNRESPONSIVE_CARD");
  // No card was connected under this handle, so the daemon's refusal is what gets named here, with
  // the prefix of the failed operation.
  auto d = c->CardDisconnect(12345);
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().Text(), "cant disconnect from card: SCARD_E_INVALID_HANDLE");
  std::array<std::uint8_t, 4> small;
  auto t = c->Transmit(12345, 2, Bytes{0, 0, 0, 0}, small);
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().Text(), "transmission failed: SCARD_E_INVALID_HANDLE");
}

// Replies that break the protocol never write past the buffers and close the connection.
TEST_F(PcscClient, OversizedOrCutRepliesAreRefused) {
  enum Mode { kTooLong, kCutAnswer, kCutRecord } mode = kTooLong;
  daemon_.hook = [&mode](int fd, const Request& req) {
    // Returning false leaves the request to the daemon's normal handling; true means the hook has
    // dealt with it.
    if (req.command != wire::kTransmit) return false;
    wire::Transmit r;
    // The recorded bytes begin with the 8-byte header, so the transmit record starts at offset 8.
    std::memcpy(&r, req.bytes.data() + 8, sizeof r);
    Bytes out;
    if (mode == kCutRecord) {
      out.assign(reinterpret_cast<std::uint8_t*>(&r), reinterpret_cast<std::uint8_t*>(&r) + 20);
    } else {
      // The record announces 300 bytes and delivers them, or announces 10 and delivers 4. The
      // kCutRecord branch above stops after 20 of the record's 32 bytes.
      r.recvLength = mode == kTooLong ? 300 : 10;
      out.assign(reinterpret_cast<std::uint8_t*>(&r), reinterpret_cast<std::uint8_t*>(&r) + sizeof r);
      out.resize(out.size() + (mode == kTooLong ? 300 : 4), 0xAB);
    }
    ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    return true;
  };
  for (Mode m : {kTooLong, kCutAnswer, kCutRecord}) {
    mode = m;
    auto c = Connect();
    ASSERT_TRUE(c);
    std::array<std::uint8_t, 258> buf{};
    auto n = c->Transmit(1, 2, Bytes{0, 0, 0, 0}, buf);
    ASSERT_FALSE(n.has_value()) << m;
    if (m == kTooLong) {
      EXPECT_EQ(n.error().Text(), "transmission failed: answer of 300 bytes exceeds the 258-byte receive buffer");
      // The filler sent is 0xAB, so a single copied byte would show in the zeroed buffer.
      EXPECT_EQ(buf, (std::array<std::uint8_t, 258>{}));  // nothing copied in
    } else {
      EXPECT_EQ(n.error().Text(), "unexpected EOF");
    }
    // The connection is closed: later requests fail at once.
    EXPECT_FALSE(c->EstablishContext().has_value());
  }
}

TEST_F(PcscClient, SilentDaemonTimesOut) {
  daemon_.hook = [](int, const Request&) { return true; };  // never answers
  const auto saved = RequestTimeout;
  RequestTimeout = std::chrono::milliseconds(200);
  auto c = Connect();
  ASSERT_TRUE(c);
  auto ctx = c->EstablishContext();
  // Restored before the assertions, because a failing ASSERT leaves the test at once and would
  // pass the short timeout on to later tests.
  RequestTimeout = saved;
  ASSERT_FALSE(ctx.has_value());
  EXPECT_EQ(ctx.error().Text(), "read: i/o timeout");
}

TEST(PcscConnect, MissingDaemon) {
  const auto saved = SocketPath;
  SocketPath = "/nonexistent-dir/pcscd.comm";
  auto c = PCSCLiteConnect();
  SocketPath = saved;
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().Text(), "can't connect to PCSCD");
}

TEST(PcscReader, AtrBoundsAndDebugText) {
  Reader r;
  std::memcpy(r.state.readerName, "Virtual", 7);
  r.state.eventCounter = 3;
  // 0x34 is 0x20 + 0x10 + 0x04, the negotiable, powered and present bits, which the text names
  // from the highest down.
  r.state.readerState = 0x34;
  r.state.readerSharing = -1;
  r.state.cardAtrLength = 2;
  r.state.cardAtr[0] = 0x3B;
  r.state.cardAtr[1] = 0x8F;
  r.state.cardProtocol = 2;
  EXPECT_EQ(r.String(),
            "Virtual\n- Event Counter:  3\n- Reader State:   34 ( NEGOTIABLE POWERED PRESENT )\n"
            "- Reader Sharing: -1\n- Card ATR Len:   2\n- Card ATR:       3b8f\n- Card Protocol:  00000002\n");
  EXPECT_EQ(*r.ATR(), (Bytes{0x3B, 0x8F}));
  // One more than the 33 bytes of the ATR field: ATR() must refuse it, while String() still prints
  // the length as received.
  r.state.cardAtrLength = 34;
  EXPECT_FALSE(r.ATR().has_value());
  EXPECT_NE(r.String().find("- Card ATR Len:   34\n"), std::string::npos);  // and no overread
}

}  // namespace
}  // namespace quorvel::smartcard::pcsc
