// The short load run: the real test server (`quorvel devtool test-server`, a child process)
// under 16 concurrent devices for 5 seconds, each sending requests of 10 files (full receipts
// v20, receipt files v2, Z-reports v2 in turn), one request per connection. The prepared
// requests are sent again and again; the file saver overwrites a name seen in the same minute,
// so stored files are checked by name, not counted against files sent.
#include <gtest/gtest.h>

#include <filesystem>

#include "quorvel/e2e/fixture_test.h"
#include "quorvel/sender/load/load.h"

namespace quorvel::sender::load {
namespace {

using ::orvane::common::lib::testenv::TempDir;

// Every answer is one Status 0 acknowledgement per file (StatusCode 0 with its acknowledgements:
// every file of the request was stored), every distinct file sent lies in the storage tree,
// nothing lies under storage/errors, and SIGINT ends the server within its drain bound.
TEST(SenderLoadServer, SixteenDevicesForFiveSecondsGetEveryFileAcknowledgedAndStored) {
  auto files = MakeFiles(40);
  ASSERT_TRUE(files.has_value()) << files.error().Text();
  auto requests = MakeRequests(*files, 10, 4);
  ASSERT_TRUE(requests.has_value()) << requests.error().Text();
  ASSERT_EQ(requests->size(), 12u);

  TempDir dir;
  const std::string storage = dir.Path() + "/storage";
  const std::string listening = "test-server is listening on tcp address: ";
  e2e::Process server({ORV_QUORVEL_BIN, "devtool", "test-server", "-l", "127.0.0.1:0", "--api",
                       "127.0.0.1:" + std::to_string(::orvane::common::lib::testenv::FreePort()), "-s", storage});
  const std::string address = e2e::AfterInLine(server.WaitFor(listening), listening);
  ASSERT_FALSE(address.empty()) << server.Output();

  const Outcome out = Drive(address, 16, std::chrono::seconds(5), *requests, std::chrono::seconds(60));
  std::string failures;
  for (const auto& f : out.Failures) failures += f + "\n";
  EXPECT_EQ(out.Failed, 0) << failures;
  EXPECT_GE(out.Requests, 1);
  EXPECT_EQ(out.Files, 10 * out.Requests);
  EXPECT_EQ(out.Taken, requests->size());

  server.Signal(SIGINT);
  const auto interrupted = std::chrono::steady_clock::now();
  const int status = server.Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << server.Output().substr(0, 4000);
  EXPECT_LT(std::chrono::steady_clock::now() - interrupted, std::chrono::seconds(15));

  const auto problems = CheckStored(storage, std::span(*requests).first(out.Taken));
  std::string text;
  for (std::size_t i = 0; i < std::min<std::size_t>(problems.size(), 10); ++i) text += problems[i] + "\n";
  EXPECT_TRUE(problems.empty()) << problems.size() << " problems:\n" << text;
}

}  // namespace
}  // namespace quorvel::sender::load
