// End to end over loopback: the real `quorvel devtool fiscal-drive-emulator`, the real
// `quorvel api` with a configuration written here, and the test operator in this process.
#include <gtest/gtest.h>

#include <fstream>

#include "quorvel/rest/roadtest/road_fixture_test.h"
#include "quorvel/rest/roadtest/road_flow_test.h"
#include "quorvel/sender/fakeoperator/fakeoperator.h"

namespace quorvel::rest {
namespace {

TEST(RestRoadEndToEnd, ApiCommandEmulatorAndOperator) {
  auto op = sender::fakeoperator::Operator::New();
  ASSERT_TRUE(op.has_value());
  auto server = sender::fakeoperator::Server::Start([&](const sender::fakeoperator::Received& r) { return (*op)->Handle(r); });
  ASSERT_TRUE(server.has_value());
  road::Emulator emu;
  ASSERT_FALSE(emu.Address().empty());

  road::TempDir dir;
  const std::string ini = dir.Path() + "/api.ini";
  std::ofstream(ini) << "[db]\n"
                     << "dir = " << dir.Path() << "/db\n"
                     << "[server]\n"
                     << "address.0 = " << (*server)->Address() << "\n"
                     << "[sender]\n"
                     << "connect_timeout = 5\n"
                     << "read_write_timeout = 10\n"
                     << "[qrcode]\n"
                     << "generate = yes\n"
                     << "url = https://check.example/?t={terminalID}&r={receiptSeq}&c={code}&s={sign}\n"
                     << "format = png\n"
                     << "size = 120\n";
  const int port = road::FreePort();
  road::Child api({ORV_QUORVEL_BIN, "api", "-l", "127.0.0.1:" + std::to_string(port), "-o", "-",
                   "--use-fiscal-drive-emulator-address", emu.Address(), ini});
  ASSERT_FALSE(api.WaitFor("rest-api: ").empty()) << api.Output();

  road::Pos pos(port);
  road::WalkTheRoad(pos, **op, dir.Path());
  // The operator saw the sync state, the full receipts, the drive's receipt file and the Z-report.
  std::vector<int> types;
  for (const auto& f : (*op)->Files()) types.push_back(f.Type);
  EXPECT_EQ(types, (std::vector<int>{201, 1, 3, 1, 2})) << api.Output();
}

}  // namespace
}  // namespace quorvel::rest
