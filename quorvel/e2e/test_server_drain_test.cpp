// The operator's test server stopped with SIGINT in the middle of a stream of device requests
// (the real executables, each a child process: the emulator, the test server and the `api`
// service against both): it ends within its drain bound with every stored file complete.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "orvane/common/lib/tlv/tlv.h"
#include "quorvel/e2e/fixture_test.h"
#include "orvane/common/lib/testenv/testenv.h"

namespace quorvel::e2e {
namespace {

namespace fs = std::filesystem;
namespace tlv = ::orvane::common::lib::tlv;

// SIGINT while the service keeps sending full receipts: the test server ends with status 0
// within its drain bound, and every file it stored is whole (each document parses, each device
// file decodes to its end) and stored with its document.
TEST(E2ETestServerDrain, SIGINTDuringDeviceRequestsKeepsEveryStoredFileWhole) {
  TempDir dir;
  const fs::path storage = fs::path(dir.Path()) / "storage";
  Emulator emu({"--nvm-size", "32"});
  TestServer ts(storage.string());
  ASSERT_FALSE(ts.Address().empty());
  Service svc(dir.Path(), emu.Address(), ts.Address());
  ASSERT_TRUE(svc.Start());
  Client pos = svc.POS();
  const std::string fid = emu.FactoryID();
  ASSERT_EQ(ts.Page("/state/set?ChangeLockState=true").Status, 307);
  ASSERT_EQ(pos.Form("/FiscalDrive/State/Sync/" + fid).Status, 200);
  NextSecond();
  ASSERT_EQ(pos.Form("/FiscalDrive/ZReport/Open/" + fid, {{"DateTime", "now"}}).Status, 200);
  NextSecond();
  ReceiptClock clock(::orvane::common::lib::testenv::Now());
  constexpr int kReceipts = 16;
  for (int i = 0; i < kReceipts; ++i) {
    ASSERT_TRUE(Register(pos, fid, Receipt(clock.Next(), 1000 + static_cast<std::uint64_t>(i))).has_value()) << i;
  }

  // One full receipt a request, request after request, until the operator is gone.
  std::atomic<int> synced{0};
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    Client c(svc.Port());
    while (!stop) {
      const Answer a = c.Form("/DataBase/Files/Sync/FullReceipts/" + fid, {{"ItemsCount", "1"}});
      if (a.Status != 200) break;
      ++synced;
    }
  });
  const auto begun = std::chrono::steady_clock::now();
  while (synced < 2 && std::chrono::steady_clock::now() - begun < std::chrono::seconds(60)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_GE(synced, 2);
  const auto interrupted = std::chrono::steady_clock::now();
  ts.Proc().Signal(SIGINT);
  const int status = ts.Proc().Wait();
  const auto took = std::chrono::steady_clock::now() - interrupted;
  stop = true;
  sender.join();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << ts.Proc().Output();
  // The drain bound (5 s), and room for the end of a loaded test machine.
  EXPECT_LT(took, std::chrono::seconds(5) + std::chrono::seconds(5));

  // Every stored file whole, and stored with its document.
  const auto stored = StoredFiles(storage);
  ASSERT_FALSE(stored.empty());
  int devices = 0;
  for (const auto& [name, path] : stored) {
    SCOPED_TRACE(name);
    const std::string text = Slurp(path);
    if (name.ends_with(".json")) {
      EXPECT_FALSE(Json::parse(text, nullptr, false).is_discarded());
      EXPECT_TRUE(stored.contains(name.substr(0, name.size() - 5)));
      continue;
    }
    ++devices;
    EXPECT_TRUE(stored.contains(name + ".json"));
    EXPECT_TRUE(tlv::Decode(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())).has_value());
  }
  EXPECT_GE(devices, synced.load());
  EXPECT_LE(devices, kReceipts);
}

}  // namespace
}  // namespace quorvel::e2e
