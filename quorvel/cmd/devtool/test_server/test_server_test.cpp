// The command with the real executable: option checks before anything is opened, a taken
// device or page port, the start-up lines, the page on its port, and SIGINT (also when the
// process inherited it as ignored, as a job started with "&" by a script does), with device
// requests in flight: real drive files from the emulated drive (quorvel/sender/load).
#include "quorvel/cmd/devtool/test_server/test_server.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <sys/socket.h>

#include <filesystem>
#include <memory>
#include <set>

#include "orvane/common/lib/codec/stream.h"
#include "orvane/common/lib/netio/fd_stream.h"
#include "orvane/common/lib/netio/net.h"
#include "orvane/common/lib/testenv/testenv.h"
#include "quorvel/e2e/fixture_test.h"
#include "quorvel/sender/load/load.h"

namespace quorvel::cmd::devtool::test_server {
namespace {

namespace netio = ::orvane::common::lib::netio;
using ::orvane::common::lib::testenv::ListenQueue;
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
      {{"-l", "127.0.0.1:0", "-s", storage, "--max-connections", "0"}, "--max-connections"},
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

// Reads until the server closes, at most 30 s.
std::vector<std::uint8_t> ReadToEnd(int fd) {
  ::orvane::common::lib::netio::FdStream s(fd);
  s.SetReadDeadline(::orvane::common::lib::netio::FdStream::Clock::now() + std::chrono::seconds(30));
  std::vector<std::uint8_t> out;
  std::uint8_t buf[4096];
  for (;;) {
    auto [n, err] = s.Read(buf);
    out.insert(out.end(), buf, buf + n);
    if (!err.IsNil()) return out;
  }
}

// The stored files' names under `storage`.
std::set<std::string> StoredNames(const std::string& storage) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(storage, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file()) out.insert(it->path().filename().string());
  }
  return out;
}

// The test server on loopback with its page on a free port, storing under `storage`, and its
// device address once it listens ("" when it does not).
struct Started {
  std::unique_ptr<Process> Server;
  std::string Address;
  int Port = 0;
};
Started StartServer(const std::string& storage) {
  Started s;
  s.Server = std::make_unique<Process>(
      Command({"-l", "127.0.0.1:0", "--api", "127.0.0.1:" + std::to_string(FreePort()), "-s", storage}));
  const std::string listening = "test-server is listening on tcp address: ";
  s.Address = ::quorvel::e2e::AfterInLine(s.Server->WaitFor(listening), listening);
  if (!s.Address.empty()) s.Port = std::stoi(s.Address.substr(s.Address.rfind(':') + 1));
  return s;
}

// SIGINT while devices are sending: every connection the server took before it is answered as
// usual, status 0 with an acknowledgement per file, and all its files are stored; a device that
// comes after it is refused; a device still sending near the end of the drain bound is answered
// 101 and none of its files is stored (its resend will store them once); then the server exits
// with status 0 within the bound.
TEST(TestServerCommand, SIGINTAnswersEveryRequestTakenWithItsFilesStored) {
  namespace load = ::quorvel::sender::load;
  auto files = load::MakeFiles(16);
  ASSERT_TRUE(files.has_value()) << files.error().Text();
  auto requests = load::MakeRequests(*files, 8, 2);
  ASSERT_TRUE(requests.has_value()) << requests.error().Text();
  ASSERT_EQ(requests->size(), 6u);
  const std::span<const load::Prepared> taken = std::span(*requests).first(5);
  const load::Prepared& cut = requests->back();

  TempDir dir;
  const std::string storage = dir.Path() + "/storage";
  Started started = StartServer(storage);
  ASSERT_FALSE(started.Address.empty()) << started.Server->Output();
  Process& server = *started.Server;
  const std::string& address = started.Address;
  const int port = started.Port;

  // Each device holds back the last byte of its request; one more sends only its first bytes.
  std::vector<int> devices;
  for (const load::Prepared& r : taken) {
    const auto bytes = r.Frame.Bytes();
    const int fd = netio::DialTCP(address, std::chrono::seconds(5)).value();
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size() - 1, MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size() - 1));
    devices.push_back(fd);
  }
  const int slow = netio::DialTCP(address, std::chrono::seconds(5)).value();
  ASSERT_EQ(::send(slow, cut.Frame.Bytes().data(), 10, MSG_NOSIGNAL), 10);
  // Every connection taken by the server: none waits in its accept queue.
  for (int i = 0; i < 10000 && ListenQueue(port) != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(ListenQueue(port), 0);

  const auto interrupted = std::chrono::steady_clock::now();
  server.Signal(SIGINT);
  ASSERT_NE(server.WaitFor("interrupted: draining the requests in flight"), "") << server.Output();
  // The device port closes right after that line: a device coming now is refused.
  bool late_refused = false;
  for (int i = 0; i < 1000 && !late_refused; ++i) {
    auto late = netio::DialTCP(address, std::chrono::seconds(1));
    late_refused = !late.has_value();
    if (late) ::close(*late);
    if (!late_refused) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(late_refused);

  for (std::size_t i = 0; i < devices.size(); ++i) {
    SCOPED_TRACE(taken[i].Describe());
    const auto bytes = taken[i].Frame.Bytes();
    ASSERT_EQ(::send(devices[i], &bytes.back(), 1, MSG_NOSIGNAL), 1);
    const auto raw = ReadToEnd(devices[i]);
    ::close(devices[i]);
    ::orvane::common::lib::codec::BytesReader r(raw);
    ::orvane::gw::message::Message6 answer;
    auto [n, err] = answer.Read(r, -1, false);
    ASSERT_TRUE(err.IsNil()) << err.Text() << " " << raw.size();
    auto checked = load::CheckAnswer(taken[i], answer);
    EXPECT_TRUE(checked.has_value()) << checked.error().Text();
  }
  const auto refused = ReadToEnd(slow);
  ::close(slow);
  ::orvane::common::lib::codec::BytesReader r(refused);
  ::orvane::gw::message::Message6 answer;
  ASSERT_TRUE(answer.Read(r, -1, false).second.IsNil()) << refused.size();
  EXPECT_EQ(answer.TlvBody, (std::vector<std::uint8_t>{0x81, 0x06, 0x01, 0x01, 101, 0x02, 0x01, 0x00}));

  EXPECT_EQ(ExitStatus(server.Wait()), 0) << server.Output();
  EXPECT_LT(std::chrono::steady_clock::now() - interrupted, kDrainBound + std::chrono::seconds(5));  // room for a loaded machine
  const auto problems = load::CheckStored(storage, taken);
  std::string text;
  for (const auto& p : problems) text += p + "\n";
  EXPECT_TRUE(problems.empty()) << text;
  const auto stored = StoredNames(storage);
  for (const load::SentFile& f : cut.Files) EXPECT_FALSE(stored.contains(f.StoredName)) << f.StoredName;
}

// SIGINT while many large requests are in flight, more than the drain can serve: every request
// is either answered as usual (status 0) with all its files stored, or answered otherwise (or
// not at all) with none of them stored; no hidden file of a save is left; and the process ends
// with status 0 within its bound, although processors are still busy with the files of the
// requests cut.
TEST(TestServerCommand, SIGINTUnderLoadAnswersOrCutsEveryRequestAndEndsInTime) {
  namespace load = ::quorvel::sender::load;
  constexpr int kRequests = 24;
  auto files = load::MakeFiles(kRequests / 3 * 64);
  ASSERT_TRUE(files.has_value()) << files.error().Text();
  auto requests = load::MakeRequests(*files, 64, kRequests / 3);
  ASSERT_TRUE(requests.has_value()) << requests.error().Text();
  ASSERT_EQ(requests->size(), static_cast<std::size_t>(kRequests));

  TempDir dir;
  Started ts = StartServer(dir.Path() + "/storage");
  ASSERT_FALSE(ts.Address.empty()) << ts.Server->Output();
  std::vector<int> devices;
  for (const load::Prepared& r : *requests) {
    const auto bytes = r.Frame.Bytes();
    devices.push_back(netio::DialTCP(ts.Address, std::chrono::seconds(5)).value());
    ASSERT_EQ(::send(devices.back(), bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  for (int i = 0; i < 10000 && ListenQueue(ts.Port) != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto interrupted = std::chrono::steady_clock::now();
  ts.Server->Signal(SIGINT);
  std::vector<std::vector<std::uint8_t>> answers;
  for (int fd : devices) {
    answers.push_back(ReadToEnd(fd));
    ::close(fd);
  }
  EXPECT_EQ(ExitStatus(ts.Server->Wait()), 0) << ts.Server->Output();
  EXPECT_LT(std::chrono::steady_clock::now() - interrupted, kExitBound + std::chrono::seconds(5));  // room for a loaded machine

  const auto stored = StoredNames(dir.Path() + "/storage");
  for (const std::string& name : stored) EXPECT_FALSE(name.starts_with(".")) << name;  // no save's hidden file
  int zero = 0;
  for (std::size_t i = 0; i < requests->size(); ++i) {
    const load::Prepared& r = (*requests)[i];
    SCOPED_TRACE(r.Describe());
    ::orvane::common::lib::codec::BytesReader in(answers[i]);
    ::orvane::gw::message::Message6 answer;
    const bool framed = !answers[i].empty() && answer.Read(in, -1, false).second.IsNil();
    int kept = 0;
    for (const load::SentFile& f : r.Files) kept += stored.contains(f.StoredName) ? 1 : 0;
    if (framed && load::CheckAnswer(r, answer)) {
      ++zero;
      EXPECT_EQ(kept, static_cast<int>(r.Files.size()));
    } else {
      EXPECT_EQ(kept, 0);
    }
  }
  RecordProperty("answered_0", zero);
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
