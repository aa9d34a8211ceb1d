/*
 * Starts the whole operator on a loopback listener and drives it from outside, as a device would.
 * The first test checks the start order, exchanges one frame, then walks the stop sequence
 * `StopAccepting`, `Drain`, `Stop` with a connection still open. The second gives `Start` settings
 * that each lack one required value and compares the error text.
 */
#include "orvane/test-server/wiring/wiring.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "orvane/common/lib/testenv/testenv.h"
#include "orvane/gw/app/device_test.h"

namespace orvane::test_server::wiring {
namespace {

using namespace std::chrono_literals;
namespace devicetest = ::orvane::gw::app::devicetest;
namespace testenv = ::orvane::common::lib::testenv;

TEST(TestServerWiring, StartsTheServicesInTableOrderAndAnswersADevice) {
  // Declared before `op`, so it is destroyed after it: the service threads are joined while the
  // directory object still exists.
  testenv::TempDir dir;
  Settings s;
  // Port 0 lets the system pick a free port, so the test connects to `op->Addr()`, not to the
  // `Bind` text.
  s.Listener = netio::Listener::Listen("127.0.0.1:0").value();
  s.Bind = "127.0.0.1:0";
  s.Storage = dir.Path() + "/storage";
  auto op = Operator::Start(s).value();

  // The table order, with the processors that are bound in this build.
  const auto& names = op->Started();
  // Five fixed services, at least one processor and the error collector; stopping here also keeps
  // `begin() + 5` in range.
  ASSERT_GE(names.size(), 7u);
  EXPECT_EQ((std::vector<std::string>(names.begin(), names.begin() + 5)),
            (std::vector<std::string>{"gw", "api", "legacy-api", "fm", "sender"}));
  EXPECT_EQ(names.back(), "errors");
  EXPECT_NE(std::find(names.begin(), names.end(), "full-receipt20"), names.end());
  const std::vector<std::string> order = {"zreport0",      "zreport1",      "zreport2",      "short-receipt0",
                                          "short-receipt1", "short-receipt2", "full-receipt4", "full-receipt5",
                                          "full-receipt6",  "full-receipt7",  "full-receipt8", "full-receipt9",
                                          "full-receipt10", "full-receipt20"};
  // `at` only moves forward, so processors that were not started are skipped: for "zreport0",
  // "zreport2" it stops at 0, then 2. A name out of order runs it to the end.
  std::size_t at = 0;
  for (std::size_t i = 5; i + 1 < names.size(); ++i) {
    while (at < order.size() && order[at] != names[i]) ++at;
    EXPECT_LT(at, order.size()) << names[i] << " out of order";
  }

  // A file of a type no processor takes: the gateway, the API service and the state stub
  // answer it as "no processor" (acknowledgement status 3) in a handled response.
  auto reply = devicetest::Exchange(op->Addr(), devicetest::Request6({0x63}));
  ASSERT_TRUE(reply.Frame.has_value()) << reply.Raw.size();
  ASSERT_TRUE(reply.Frame->StatusInfo.has_value());
  EXPECT_EQ(reply.Frame->StatusInfo->StatusCode, 0);
  ASSERT_EQ(reply.Frame->AckFiles.size(), 1u);
  EXPECT_EQ(reply.Frame->AckFiles[0].Status, 3);

  // Stopping: no new connection is taken; a connection in flight is waited for.
  ASSERT_TRUE(op->Gateway().Wait(10s));  // the exchange above has ended
  const int slow = netio::DialTCP(op->Addr(), 5s).value();
  const std::uint8_t first = 6;
  ASSERT_EQ(::send(slow, &first, 1, MSG_NOSIGNAL), 1);
  // The accept happens on the gateway's thread; closing the listener before it could leave no
  // connection for `Drain` to wait for.
  for (int i = 0; i < 10000 && op->Gateway().Running() == 0; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(op->Gateway().Running(), 1);
  op->StopAccepting();
  // The client stays silent and the read deadline is 30 s by default, so the connection outlasts
  // these 200 ms.
  EXPECT_FALSE(op->Drain(200ms));
  ::close(slow);
  EXPECT_TRUE(op->Drain(10s));
  EXPECT_FALSE(netio::DialTCP(op->Addr(), 1s).has_value());
  op->Stop();
  op->Stop();
}

TEST(TestServerWiring, RefusesMissingSettings) {
  struct Case {
    const char* name;
    bool listener;
    std::string bind, storage, text;
  } cases[] = {
      {"no listen text", true, "", "s", "bad listen value"},
      {"no storage", true, "127.0.0.1:0", "", "bad storage_dir value"},
      {"no listener", false, "127.0.0.1:0", "s", "no device listener"},
  };
  // Each row lacks exactly one setting, so the text shows which check refused it.
  for (const auto& c : cases) {
    Settings s;
    if (c.listener) s.Listener = netio::Listener::Listen("127.0.0.1:0").value();
    s.Bind = c.bind;
    s.Storage = c.storage;
    auto r = Operator::Start(s);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Text(), c.text) << c.name;
  }
}

}  // namespace
}  // namespace orvane::test_server::wiring
