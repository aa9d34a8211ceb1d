// The command with the real executable: option checks before anything is opened, a taken
// device or page port, the start-up lines, the page on its port, and SIGINT (also when the
// process inherited it as ignored, as a job started with "&" by a script does).
#include "quorvel/cmd/devtool/test_server/test_server.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>

#include "orvane/common/lib/netio/net.h"
#include "quorvel/e2e/fixture_test.h"

namespace quorvel::cmd::devtool::test_server {
namespace {

namespace netio = ::orvane::common::lib::netio;
using ::quorvel::e2e::FreePort;
using ::quorvel::e2e::Process;
using ::quorvel::e2e::TempDir;

std::vector<std::string> Command(std::vector<std::string> args) {
  args.insert(args.begin(), {ORV_QUORVEL_BIN, "devtool", "test-server"});
  return args;
}

int ExitStatus(int st) { return WIFEXITED(st) ? WEXITSTATUS(st) : -1; }

TEST(TestServerCommand, BadOptionsStopBeforeAnythingIsOpened) {
  TempDir dir;
  const std::string storage = dir.Path() + "/storage";
  const int page = FreePort();
  struct Case {
    std::vector<std::string> args;
    const char* text;
  } cases[] = {
      {{"-l", "", "-s", storage}, "bad listen value"},
      {{"-l", "127.0.0.1:0", "-s", ""}, "bad storage_dir value"},
      {{"-l", "127.0.0.1:0", "-s", storage, "-t", "30"}, "time: missing unit in duration \"30\""},
      {{"-l", "127.0.0.1:0", "-s", storage, "--message-process-deadline", "soon"}, "time: invalid duration"},
      {{"-l", "127.0.0.1:0", "-s", storage, "-e", "256"}, "log-level"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--api", "127.0.0.1:" + std::to_string(page)});
    Process p(Command(args));
    EXPECT_EQ(ExitStatus(p.Wait()), 1) << c.text;
    EXPECT_NE(p.Output().find(c.text), std::string::npos) << p.Output();
    EXPECT_EQ(p.Output().find("listening"), std::string::npos) << p.Output();
    EXPECT_FALSE(std::filesystem::exists(storage)) << c.text;
  }
}

TEST(TestServerCommand, TakenPortsAreFatal) {
  TempDir dir;
  const int taken = *netio::ListenTCP("127.0.0.1:0");
  const std::string taken_address = netio::LocalAddr(taken);
  const int page = FreePort();
  {
    // The device port first: the page port is never opened.
    Process p(Command({"-l", taken_address, "--api", "127.0.0.1:" + std::to_string(page), "-s", dir.Path() + "/s"}));
    EXPECT_EQ(ExitStatus(p.Wait()), 1);
    EXPECT_NE(p.Output().find("level=fatal msg=\"failed to tcp listen: listen tcp " + taken_address), std::string::npos)
        << p.Output();
    EXPECT_EQ(p.Output().find("api: http://"), std::string::npos) << p.Output();
  }
  {
    Process p(Command({"-l", "127.0.0.1:0", "--api", taken_address, "-s", dir.Path() + "/s"}));
    EXPECT_EQ(ExitStatus(p.Wait()), 1);
    EXPECT_NE(p.Output().find("test-server is listening on tcp address: 127.0.0.1:"), std::string::npos) << p.Output();
    EXPECT_NE(p.Output().find("level=fatal msg=\"failed to listen network: listen tcp " + taken_address),
              std::string::npos)
        << p.Output();
  }
  ::close(taken);
}

// Started as a script's "&" job would be (SIGINT ignored) or plainly: the start-up lines, the
// page, and SIGINT ends it with status 0.
TEST(TestServerCommand, StartsServesThePageAndEndsOnSIGINT) {
  for (bool inherited_ignored : {false, true}) {
    SCOPED_TRACE(inherited_ignored);
    TempDir dir;
    const int page = FreePort();
    std::vector<std::string> args =
        Command({"-l", "127.0.0.1:0", "--api", "127.0.0.1:" + std::to_string(page), "-s", dir.Path() + "/storage"});
    if (inherited_ignored) {
      std::string line = "trap '' INT; exec";
      for (const auto& a : args) line += " '" + a + "'";
      args = {"/bin/bash", "-c", line};
    }
    Process p(args);
    const std::string listening = p.WaitFor("test-server is listening on tcp address: ");
    ASSERT_NE(listening, "") << p.Output();
    ASSERT_NE(p.WaitFor("api: http://127.0.0.1:" + std::to_string(page) + "/"), "") << p.Output();
    EXPECT_EQ(p.Output().find("level=warning"), std::string::npos) << p.Output();  // loopback only
    const std::string out = p.Output();
    EXPECT_LT(out.find("Version: "), out.find("test-server is listening"));

    httplib::Client c("127.0.0.1", page);
    c.set_connection_timeout(5);
    c.set_read_timeout(10);
    auto r = c.Get("/state");
    ASSERT_TRUE(r) << p.Output();
    EXPECT_EQ(r->status, 200);
    EXPECT_NE(r->body.find("LastSyncTime: <nil>"), std::string::npos);
    auto set = c.Get("/state/set?ChangeLockState=true");
    ASSERT_TRUE(set);
    EXPECT_EQ(set->status, 307);
    EXPECT_EQ(c.Post("/state", "", "text/plain")->status, 405);

    const auto start = std::chrono::steady_clock::now();
    p.Signal(SIGINT);
    EXPECT_EQ(ExitStatus(p.Wait()), 0) << p.Output();
    EXPECT_LT(std::chrono::steady_clock::now() - start, kDrainBound + std::chrono::seconds(5));  // room for a loaded machine
  }
}

// An empty page address is no error: the operator side runs without the page.
TEST(TestServerCommand, EmptyPageAddressRunsWithoutThePage) {
  TempDir dir;
  Process p(Command({"-l", "127.0.0.1:0", "--api", "", "-s", dir.Path() + "/storage"}));
  ASSERT_NE(p.WaitFor("api: none: the sync-state page is off"), "") << p.Output();
  const std::string out = p.Output();
  EXPECT_NE(out.find("test-server is listening on tcp address: 127.0.0.1:"), std::string::npos) << out;
  EXPECT_EQ(out.find("api: http://"), std::string::npos) << out;
  EXPECT_EQ(out.find("level=fatal"), std::string::npos) << out;
  p.Signal(SIGINT);
  EXPECT_EQ(ExitStatus(p.Wait()), 0) << p.Output();
  EXPECT_EQ(p.Output().find("missing port"), std::string::npos) << p.Output();
}

TEST(TestServerCommand, WarnsWhenTheDevicePortIsNotLoopback) {
  TempDir dir;
  const int page = FreePort();
  Process p(Command({"-l", "0.0.0.0:0", "--api", "127.0.0.1:" + std::to_string(page), "-s", dir.Path() + "/storage"}));
  ASSERT_NE(p.WaitFor("api: http://"), "") << p.Output();
  EXPECT_NE(p.Output().find("level=warning msg=\"the device port 0.0.0.0:"), std::string::npos) << p.Output();
  p.Signal(SIGINT);
  EXPECT_EQ(ExitStatus(p.Wait()), 0) << p.Output();
}

// The page server's own log level follows the program's: debug at 6 (trace), info at 7 (dump).
TEST(TestServerCommand, PageServerLogLevel) {
  for (const auto& [level, want] : {std::pair{"6", "DEBUG"}, std::pair{"7", "INFO"}}) {
    SCOPED_TRACE(level);
    TempDir dir;
    Process p(Command({"-l", "127.0.0.1:0", "--api", "127.0.0.1:" + std::to_string(FreePort()), "-s",
                       dir.Path() + "/storage", "-e", level}));
    ASSERT_NE(p.WaitFor("api: http://"), "") << p.Output();
    EXPECT_NE(p.Output().find(std::string("page server log level: ") + want), std::string::npos) << p.Output();
    p.Signal(SIGINT);
    EXPECT_EQ(ExitStatus(p.Wait()), 0);
  }
}

}  // namespace
}  // namespace quorvel::cmd::devtool::test_server
