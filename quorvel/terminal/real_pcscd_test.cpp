// The terminal layer against the real PC/SC daemon: a scripted card is played through the
// daemon's virtual reader driver and both PC/SC flavours find it, read its CPLC, select the
// applet, probe the version and run a callback. The test starts a daemon of its own
// (vpcdcard::TestDaemon: its own socket and reader port).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "orvane/common/lib/testenv/component.h"
#include "quorvel/smartcard/pcsc/pcsc.h"
#include "quorvel/smartcard/vpcdcard/vpcdcard.h"
#include "quorvel/terminal/terminal.h"

namespace quorvel::terminal {
namespace {

namespace vpcd = ::quorvel::smartcard::vpcdcard;
namespace pcsc = ::quorvel::smartcard::pcsc;
using Bytes = std::vector<std::uint8_t>;

const Bytes kATR = {0x3B, 0x80, 0x80, 0x01, 0x01};  // NXP_JAVACARD_1
const Bytes kCPLC = {0x47, 0x90, 0x51, 0x67, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE,
                     0xF0, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A};
const Bytes kSelect = {0x00, 0xA4, 0x04, 0x00, 0x0E, 'f', 'i', 's', 'c', 'a', 'l', 'd', 'r', 'i', 'v', 'e', 'S', '0', '1'};

// The drive's script; with the T=0 adaptation its probe answer comes in two steps.
errors::Result<Bytes> Answer(std::span<const std::uint8_t> c) {
  const Bytes cmd(c.begin(), c.end());
  if (cmd == Bytes{0x80, 0xCA, 0x9F, 0x7F, 0x00}) {
    Bytes a = {0x9F, 0x7F, static_cast<std::uint8_t>(kCPLC.size())};
    a.insert(a.end(), kCPLC.begin(), kCPLC.end());
    a.insert(a.end(), {0x90, 0x00});
    return a;
  }
  if (cmd == kSelect || cmd == Bytes{0x00, 0xA4, 0x04, 0x00, 0x00}) return Bytes{0x90, 0x00};
  if (cmd == Bytes{0x00, 0x00, 0x00, 0x00}) return Bytes{0x04, 0x01, 0x90, 0x00};
  if (cmd == Bytes{0x00, 0x00, 0x00, 0x00, 0x00}) return Bytes{0x61, 0x02};
  if (cmd == Bytes{0x00, 0xC0, 0x00, 0x00, 0x02}) return Bytes{0x04, 0x03, 0x90, 0x00};
  if (cmd == Bytes{0x00, 0x05, 0x00, 0x00, 0x00}) return Bytes{0xAA, 0x90, 0x00};
  return Bytes{0x6D, 0x00};
}

// Points both flavours of this process at a test daemon while it lives: ours through its socket
// path, the system library through PCSCLITE_CSOCK_NAME (which the library reads once, at its
// first use in a process: ctest runs this suite in a process of its own).
class UseDaemon {
 public:
  explicit UseDaemon(const vpcd::TestDaemon& d) : saved_(pcsc::SocketPath) {
    pcsc::SocketPath = d.Socket();
    ::setenv("PCSCLITE_CSOCK_NAME", d.Socket().c_str(), 1);
  }
  ~UseDaemon() {
    pcsc::SocketPath = saved_;
    ::unsetenv("PCSCLITE_CSOCK_NAME");
  }
  UseDaemon(const UseDaemon&) = delete;
  UseDaemon& operator=(const UseDaemon&) = delete;

 private:
  std::string saved_;
};

TEST(TerminalRealPcscd, BothFlavoursThroughTheVirtualReader) {
  auto daemon = vpcd::TestDaemon::Start();
  if (!daemon) ORV_MISSING_COMPONENT() << "the real PC/SC daemon cannot run here: " << daemon.error().Text();
  const auto log = [&daemon] { return "\npcscd's log:\n" + (*daemon)->Log(); };
  const UseDaemon use(**daemon);
  // The driver listens once the daemon is ready.
  auto card = vpcd::VirtualCard::Start("127.0.0.1", (*daemon)->ReaderPort(), kATR, Answer);
  ASSERT_TRUE(card.has_value()) << card.error().Text() << log();

  // Wait until the daemon has powered the card and shows it in its reader table.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::string reader;
  for (;;) {
    auto ctx = smartcard::wren::EstablishContext();
    ASSERT_TRUE(ctx.has_value()) << ctx.error().Text();
    auto readers = ctx->ListReadersWithCard();
    ASSERT_TRUE(readers.has_value()) << readers.error().Text();
    ASSERT_TRUE(ctx->Release().has_value());
    if (!readers->empty()) {
      reader = (*readers)[0]->Name();
      break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no card in the virtual reader" << log();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the daemon polls its readers
  }
  EXPECT_EQ(reader.rfind("Virtual PCD", 0), 0u) << reader;

  const auto id = *codec::NewFactoryID(kCPLC);
  std::vector<API> flavours = {WREN};
  if (sc::vole::HaveSystemLibrary()) flavours.push_back(VOLE);
  for (API api : flavours) {
    SCOPED_TRACE(api == WREN ? "daemon socket flavour" : "system library flavour");
    SmartCardAPI = api;
    for (bool t0 : {false, true}) {
      sc::AdaptT0Protocol = t0;
      const auto before = (*card)->Commands().size();
      std::uint16_t version = 0;
      Bytes answer;
      auto r = Execute(id, [&](sc::Card& c, std::uint16_t v) -> errors::Result<> {
        version = v;
        auto a = TRY(c.TransmitAPDU(sc::CommandAPDU{0x00, 0x05, 0x00, 0x00, 0x00}));
        answer.assign(a.begin(), a.end());
        return {};
      });
      ASSERT_TRUE(r.has_value()) << r.error().Text() << log();
      EXPECT_EQ(version, t0 ? 0x0403 : 0x0401);
      EXPECT_EQ(answer, (Bytes{0xAA, 0x90, 0x00}));
      const auto all = (*card)->Commands();
      const std::vector<Bytes> sent(all.begin() + static_cast<long>(before), all.end());
      std::vector<Bytes> want = {{0x80, 0xCA, 0x9F, 0x7F, 0x00}, kSelect};
      if (t0) {
        want.push_back({0x00, 0x00, 0x00, 0x00, 0x00});
        want.push_back({0x00, 0xC0, 0x00, 0x00, 0x02});
      } else {
        want.push_back({0x00, 0x00, 0x00, 0x00});
      }
      want.push_back({0x00, 0x05, 0x00, 0x00, 0x00});
      want.push_back({0x00, 0xA4, 0x04, 0x00, 0x00});
      EXPECT_EQ(sent, want) << "t0=" << t0;
    }
    sc::AdaptT0Protocol = false;

    std::vector<std::string> seen;
    auto e = Each([&](sc::Reader& r, sc::Card& c, const codec::FactoryID& got) -> errors::Result<> {
      seen.push_back(r.Name() + " " + got.String() + " " + c.ATR().String());
      return {};
    });
    ASSERT_TRUE(e.has_value()) << e.error().Text();
    EXPECT_EQ(seen, std::vector<std::string>{reader + " " + id.String() + " 3b80800101"});

    // Another drive's factory id is not found.
    auto nf = Execute(*codec::NewFactoryID2("ffffffffffffffffffffffffffffffffffff"),
                      [](sc::Card&, std::uint16_t) -> errors::Result<> { return {}; });
    ASSERT_FALSE(nf.has_value());
    EXPECT_EQ(nf.error().Text(), "no card found");
  }
  SmartCardAPI = WREN;
  (*card)->Stop();
}

}  // namespace
}  // namespace quorvel::terminal
