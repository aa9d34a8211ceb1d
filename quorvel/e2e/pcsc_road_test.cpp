// The real PC/SC road: the emulated drive (its card and fiscal applet, in this process) is
// played through Debian's virtual reader driver of the real PC/SC daemon, and the real `api`
// command registers a receipt on it with each PC/SC flavour: 0, our client of the daemon's
// socket, and 1, the system's PC/SC library. The test operator unlocks the drive.
//
// The test starts a daemon of its own (vpcdcard::TestDaemon: its own socket and reader port).
// Where the daemon or the driver cannot run, the test is skipped (and fails in CI).
#include <gtest/gtest.h>

#include <atomic>
#include <iostream>

#include "orvane/common/lib/bcd/bcd.h"
#include "orvane/common/lib/codec/fiscal_sign.h"
#include "orvane/common/lib/smartcard/vole/vole.h"
#include "orvane/common/lib/testenv/component.h"
#include "quorvel/cmd/devtool/fiscal_drive_emulator/fiscal_drive_emulator.h"
#include "quorvel/e2e/fixture_test.h"
#include "quorvel/sender/fakeoperator/fakeoperator.h"
#include "quorvel/smartcard/vpcdcard/vpcdcard.h"

namespace quorvel::e2e {
namespace {

namespace codec = ::orvane::common::lib::codec;
namespace bcd = ::orvane::common::lib::bcd;
namespace fakeop = ::quorvel::sender::fakeoperator;
namespace fde = ::quorvel::cmd::devtool::fiscal_drive_emulator;
namespace vpcd = ::quorvel::smartcard::vpcdcard;
namespace sc = ::orvane::common::lib::smartcard;

// The emulated drive's factory id: the first 18 data bytes of its card data (CPLC).
std::string EmulatedFactoryID() {
  namespace device = ::orvane::fiscal_drive_emulator::device;
  const auto& cplc = device::CPLC();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  for (std::size_t i = device::kCPLCHeaderSize; i < device::kCPLCHeaderSize + 18; ++i) {
    id.push_back(kHex[cplc[i] >> 4]);
    id.push_back(kHex[cplc[i] & 15]);
  }
  return id;
}

TEST(E2EPcsc, ServiceRegistersOnTheEmulatorThroughTheRealDaemonWithBothFlavours) {
  auto daemon = vpcd::TestDaemon::Start();
  if (!daemon) ORV_MISSING_COMPONENT() << "the real PC/SC daemon cannot run here: " << daemon.error().Text();
  const auto log = [&daemon] { return "\npcscd's log:\n" + (*daemon)->Log(); };

  fde::Options o;
  o.DelayResponse = std::chrono::nanoseconds(0);
  auto dev = fde::NewEmulator(o);
  ASSERT_TRUE(dev.has_value()) << dev.error().Text();
  const std::string fid = EmulatedFactoryID();
  // The bridge: every command goes to the emulated card; a power-off, power-on or reset of the
  // reader resets the card first (deselects its applet), as it does a real card. The driver's
  // control messages are read from the virtual card's record before each command.
  std::shared_ptr<::orvane::fiscal_drive_emulator::device::Device> drive(std::move(*dev));
  std::atomic<vpcd::VirtualCard*> bridge{nullptr};
  std::size_t controls_seen = 0;  // only the bridge's thread uses it
  auto answer = [&bridge, &controls_seen, drive](std::span<const std::uint8_t> command) {
    if (vpcd::VirtualCard* v = bridge.load()) {
      const auto controls = v->Controls();
      for (; controls_seen < controls.size(); ++controls_seen) {
        if (controls[controls_seen] != vpcd::kGetATR) drive->Reset();
      }
    }
    return drive->Transmit(command);
  };
  const sc::ATR atr = drive->ATR();
  // The driver listens once the daemon is ready.
  auto card = vpcd::VirtualCard::Start("127.0.0.1", (*daemon)->ReaderPort(), vpcd::Bytes(atr.begin(), atr.end()), answer);
  ASSERT_TRUE(card.has_value()) << card.error().Text() << log();
  bridge = card->get();

  auto op = fakeop::Operator::New();
  ASSERT_TRUE(op.has_value()) << op.error().Text();
  auto server = fakeop::Server::Start([&](const fakeop::Received& r) { return (*op)->Handle(r); });
  ASSERT_TRUE(server.has_value()) << server.error().Text();
  TempDir dir;

  std::vector<int> flavours = {0};
  if (sc::vole::HaveSystemLibrary()) {
    flavours.push_back(1);
  } else {
    std::cout << "pcsc: built without the system PC/SC library: flavour 1 not run\n";
  }
  std::optional<ReceiptClock> clock;
  std::uint64_t last_seq = 0;
  for (int api : flavours) {
    SCOPED_TRACE("--smartcard-api " + std::to_string(api));
    // The service runs where the test daemon's socket is at the machine's path, which both
    // flavours use.
    Service service(dir.Path(), "", (*server)->Address(), {"--smartcard-api", std::to_string(api), "--accept-unknown-javacard"});
    service.RunThrough((*daemon)->Launcher());
    ASSERT_TRUE(service.Start()) << log();
    Client pos = service.POS();

    // The daemon shows the card once it has powered it; until then the list is "no card found".
    Json drives;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      auto list = pos.Form("/FiscalDrive/List");
      if (list.Status == 200) {
        drives = list.JSON();
        break;
      }
      ASSERT_EQ(list.Status, 404) << list.Body << list.Error << log();  // "no card found" as yet
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no drive in the virtual reader" << log();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the daemon polls its readers
    }
    ASSERT_EQ(drives.size(), 1u) << drives.dump();
    EXPECT_EQ(drives[0].value("ReaderName", "").rfind("Virtual PCD", 0), 0u) << drives.dump();
    EXPECT_EQ(drives[0].value("FactoryID", ""), fid) << drives.dump();
    EXPECT_EQ(drives[0].value("AppletVersion", ""), "0401") << drives.dump();

    if (!clock) clock.emplace(UnlockAndOpen(pos, fid));
    ASSERT_FALSE(HasFailure()) << service.Proc().Output() << log();

    const auto r = Register(pos, fid, Receipt(clock->Next(), 4200));
    ASSERT_TRUE(r.has_value()) << service.Proc().Output() << log();
    EXPECT_EQ(r->ReceiptSeq, last_seq + 1);
    last_seq = r->ReceiptSeq;

    // The fiscal sign is the one the operator computes with its own seed.
    std::tm tm{};
    ASSERT_NE(::strptime(r->DateTime.c_str(), "%Y-%m-%d %H:%M:%S", &tm), nullptr) << r->DateTime;
    tm.tm_isdst = -1;
    auto sign = codec::MakeFiscalSign2((*op)->Seed, r->TerminalID, bcd::NewBCD8fromLong(r->ReceiptSeq),
                                       std::chrono::system_clock::from_time_t(std::mktime(&tm)));
    ASSERT_TRUE(sign.has_value()) << sign.error().Text();
    EXPECT_EQ(r->FiscalSign, sign->String());
    service.Kill(SIGTERM);
    std::cout << "pcsc: flavour " << api << " registered receipt " << r->ReceiptSeq << " through " << drives[0].value("ReaderName", "") << "\n";
  }
  (*card)->Stop();
}

}  // namespace
}  // namespace quorvel::e2e
