/*
 * Drives HandleConnected over real loopback sockets, with a fake PC/SC daemon holding scripted
 * cards, then runs the built executable as a child process. In the in-process tests a command goes
 * from the client socket through the serving thread to the daemon's card callback, and the answer
 * comes back the same way. The daemon's socket path and the smart card API are process-wide
 * settings, so they are set before the serving thread starts. Both in-process tests wait for that
 * thread before they look at the logged lines or the daemon's counters.
 */
#include "quorvel/cmd/devtool/fiscal_drive_connected/fiscal_drive_connected.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <regex>
#include <sstream>

#include "orvane/common/lib/logger/logger.h"
#include "orvane/common/lib/logger/logtest/lines.h"
#include "orvane/common/lib/netio/net.h"
#include "orvane/common/lib/smartcard/cardtest/scripted_card.h"
#include "quorvel/smartcard/fakepcscd/fakepcscd.h"
#include "quorvel/smartcard/pcsc/pcsc.h"
#include "quorvel/terminal/relay_client.h"
#include "quorvel/terminal/terminal.h"
#include "orvane/common/lib/testenv/testenv.h"

namespace quorvel::cmd::devtool::fiscal_drive_connected {
namespace {

namespace logger = ::orvane::common::lib::logger;
namespace sc = ::orvane::common::lib::smartcard;
namespace netio = ::orvane::common::lib::netio;
namespace fake = ::quorvel::smartcard::fakepcscd;
using Bytes = std::vector<std::uint8_t>;
using ::testing::HasSubstr;

using ::orvane::common::lib::smartcard::cardtest::Hex;

const Bytes kNXP = Hex("3B 80 80 01 01");

// The logger's message texts at debug level while in scope, as "level: msg".
struct Lines : logger::logtest::Lines {
  Lines() : logger::logtest::Lines(logger::DebugLevel) {}
};

// A fake daemon for the daemon flavour, a listener, and one relay connection served on a
// thread by HandleConnected.
struct Relay {
  Relay() : saved(::quorvel::smartcard::pcsc::SocketPath), listener(netio::ListenTCP("127.0.0.1:0").value()) {
    ::quorvel::smartcard::pcsc::SocketPath = daemon.Path();
    terminal::SmartCardAPI = terminal::WREN;
  }
  ~Relay() {
    // The serving thread may still use the daemon's socket path, so it has to end before the path
    // is put back. valid() is false when Client() was never called or a test already took the
    // result with get(), and waiting on such a future is undefined.
    if (served.valid()) served.wait();
    ::close(listener);
    ::quorvel::smartcard::pcsc::SocketPath = saved;
  }
  // Connects a client and serves it; the client's socket.
  int Client() {
    // One thread can do both ends: the kernel completes the connection from the listener's
    // backlog, so the dial returns before anyone accepts.
    const int c = netio::DialTCP(netio::LocalAddr(listener), std::chrono::seconds(5)).value();
    const int s = netio::AcceptTCP(listener).value();
    served = std::async(std::launch::async, [s] { HandleConnected(s); });
    return c;
  }
  // Everything the server sends until it closes the connection.
  static Bytes Drain(int fd) {
    Bytes out;
    std::uint8_t b[512];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      // Each wait is limited to 20 s. A timeout, the end of the stream and a read error all leave
      // the loop with the bytes collected so far.
      if (::poll(&p, 1, 20000) <= 0) break;
      const ssize_t n = ::read(fd, b, sizeof b);
      if (n <= 0) break;
      out.insert(out.end(), b, b + n);
    }
    return out;
  }
  static void Send(int fd, const Bytes& b) { ASSERT_EQ(::write(fd, b.data(), b.size()), static_cast<ssize_t>(b.size())); }

  fake::FakeDaemon daemon;
  std::string saved;
  int listener;
  std::future<void> served;
};

TEST(DevtoolFiscalDriveConnected, RelaysTheFirstReadersCard) {
  Relay relay;
  std::vector<Bytes> seen;
  std::mutex mu;
  relay.daemon.AddSlot({.name = "Reader A", .atr = kNXP, .answer = [&](std::span<const std::uint8_t> c) {
                          std::lock_guard l(mu);
                          seen.emplace_back(c.begin(), c.end());
                          if (seen.back() == Hex("80 CA 9F 7F 00")) return Hex("9F7F03 010203 9000");
                          return Hex("9000");
                        }});
  relay.daemon.AddSlot({.name = "Reader B", .atr = Hex("3B 01")});
  Lines lines;
  // Through the terminal layer's relay client, as a service with an emulator address would.
  const int c = relay.Client();
  auto card = terminal::NewRemoteCard(c);
  ASSERT_TRUE(card) << card.error().Text();
  EXPECT_EQ((*card)->ATR(), sc::ATR(kNXP));
  auto cplc = (*card)->TransmitAPDU(sc::CommandAPDU(Hex("80 CA 9F 7F 00")));
  ASSERT_TRUE(cplc);
  EXPECT_EQ(*cplc, sc::ResponseAPDU(Hex("9F7F03 010203 9000")));
  auto four = (*card)->Transmit(Hex("80 CA 9F 7F"));  // passed to the card like any command
  ASSERT_TRUE(four);
  auto empty = (*card)->Transmit({});
  ASSERT_TRUE(empty);
  ASSERT_TRUE((*card)->Disconnect());
  // Returns once the serving thread has finished, so the log and the daemon's counters below are
  // final; it also makes served invalid, which the destructor tests for.
  relay.served.get();
  {
    std::lock_guard l(mu);
    EXPECT_EQ(seen, (std::vector<Bytes>{Hex("80 CA 9F 7F 00"), Hex("80 CA 9F 7F"), Bytes{}}));
  }
  const auto got = lines.Get();
  auto has = [&](const std::string& prefix) {
    // rfind with position 0 can match at index 0 alone, which makes it a starts-with test.
    return std::count_if(got.begin(), got.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
  };
  EXPECT_EQ(has("info: connecting reader: Reader A"), 1);
  EXPECT_EQ(has("info: << 80 CA 9F 7F 00"), 1);
  // Six data bytes, 9F 7F 03 01 02 03, and two status bytes give the 6+2.
  EXPECT_EQ(has("info: >> 9F7F03010203 9000 (  6+2 "), 1) << ::testing::PrintToString(got);
  EXPECT_EQ(has("info: << Invalid APDU"), 1);
  EXPECT_EQ(has("info: disconnected "), 1);
  EXPECT_EQ(has("error: "), 0);
  EXPECT_EQ(relay.daemon.LiveContexts(), 0);
  EXPECT_EQ(relay.daemon.ConnectedCards(), 0);
}

TEST(DevtoolFiscalDriveConnected, EndsOfTheRelay) {
  // In the rows with a card, the first byte of send is the frame's length: 05 80 CA announces five
  // bytes and delivers two, while 04 00 B0 00 00 is a whole four-byte command. An answer of 255
  // bytes is the longest whose length fits that one byte; of 258 bytes nothing reaches the client.
  // In the last row Bytes b{255} is one element of value 255, the length byte, and resize adds the
  // 255 answer bytes.
  const struct {
    const char* name;
    bool card;
    Bytes send;        // after the ATR frame was read
    Bytes answer;      // the card's answer
    Bytes want;        // all the client receives after the ATR frame
    std::string line;  // a line the server logs
  } rows[] = {
      {"no card", false, {}, {}, {}, "warning: no readers found"},
      {"cut inside the command", true, Hex("05 80 CA"), {}, {}, "error: failed to read from conn: unexpected EOF"},
      {"answer too long to frame", true, Hex("04 00 B0 00 00"), Bytes(258, 0x61), {},
       "error: failed to write to conn: card relay frame of 258 bytes is too long, at most 255 bytes"},
      {"longest answer", true, Hex("04 00 B0 00 00"), Bytes(255, 0x62), [] { Bytes b{255}; b.resize(256, 0x62); return b; }(),
       "info: disconnected "},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Relay relay;
    if (r.card) relay.daemon.AddSlot({.name = "Reader A", .atr = kNXP, .answer = [a = r.answer](std::span<const std::uint8_t>) { return a; }});
    Lines lines;
    const int c = relay.Client();
    if (r.card) {
      std::uint8_t atr[6];
      ASSERT_EQ(::read(c, atr, sizeof atr), 6);
      Relay::Send(c, r.send);
      // Half-closing tells the server that no more is coming, which turns the two bytes of the cut
      // command into an unexpected EOF, yet the client can still read.
      if (r.want.empty()) ::shutdown(c, SHUT_WR);
    }
    Bytes got;
    if (!r.want.empty()) {
      got.resize(r.want.size());
      std::size_t n = 0;
      // TCP may deliver the 256 bytes in pieces, so the loop reads until all are there; the
      // half-close waits until then so that the server ends with a plain disconnect.
      while (n < got.size()) {
        const ssize_t k = ::read(c, got.data() + n, got.size() - n);
        ASSERT_GT(k, 0);
        n += static_cast<std::size_t>(k);
      }
      ::shutdown(c, SHUT_WR);
    }
    EXPECT_TRUE(Relay::Drain(c).empty());  // nothing more, and then the end
    EXPECT_EQ(got, r.want);
    ::close(c);
    relay.served.get();
    const auto all = lines.Get();
    EXPECT_TRUE(std::any_of(all.begin(), all.end(), [&](const std::string& l) { return l.rfind(r.line, 0) == 0; }))
        << ::testing::PrintToString(all);
    EXPECT_EQ(relay.daemon.ConnectedCards(), 0);
  }
}

// ---- the executable ----

TEST(DevtoolFiscalDriveConnected, Executable) {
  const ::orvane::common::lib::testenv::TempDir scratch("fdc");
  const std::string& t = scratch.Path();
  auto run = [&](const std::vector<std::string>& args, bool wait) {
    const pid_t pid = fork();
    if (pid == 0) {
      const int in = open("/dev/null", O_RDONLY);
      // Opening out and err with O_TRUNC makes err() show the latest run alone.
      const int o = open((t + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int e = open((t + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(in, 0);
      dup2(o, 1);
      dup2(e, 2);
      std::vector<char*> argv{const_cast<char*>(ORV_QUORVEL_BIN), const_cast<char*>("devtool"), const_cast<char*>("fdc")};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(ORV_QUORVEL_BIN, argv.data());
      _exit(127);
    }
    int st = 0;
    if (wait) waitpid(pid, &st, 0);
    // Without waiting, st is still 0 and the status reads as 0, so such a caller uses the pid
    // alone. A child ended by a signal gives -1.
    return std::make_pair(pid, WIFEXITED(st) ? WEXITSTATUS(st) : -1);
  };
  auto err = [&] {
    std::stringstream s;
    s << std::ifstream(t + "/err").rdbuf();
    return s.str();
  };
  EXPECT_EQ(run({"--help"}, true).second, 0);
  {
    std::stringstream help;
    help << std::ifstream(t + "/out").rdbuf();
    EXPECT_THAT(help.str(), HasSubstr("0.0.0.0:4388"));
  }
  EXPECT_EQ(run({"--listen", ""}, true).second, 1);
  EXPECT_EQ(run({"--smartcard-api", "2", "-l", "127.0.0.1:0"}, true).second, 1);
  EXPECT_THAT(err(), HasSubstr("level=fatal msg=\"bad smartcard-api value\""));
  // A listen failure is logged at error level, but the exit status is still 0, unlike the rejected
  // option values above.
  EXPECT_EQ(run({"-l", "127.0.0.1"}, true).second, 0);
  EXPECT_THAT(err(), HasSubstr("level=error msg=\"failed to tcp listen: listen tcp 127.0.0.1: missing port in address"));

  // It listens and says so; no client is sent to it here, so that no card of this machine
  // (a test PC/SC daemon may run beside this test) is touched.
  const pid_t pid = run({"-l", "127.0.0.1:0", "--smartcard-api", "1"}, false).first;
  const std::regex listening(R"(Server is listening on 127\.0\.0\.1:(\d+))");
  std::string text;
  // Up to 200 rounds of 50 ms, about 10 s. text is refreshed before each match, so the checks
  // below see the snapshot in which the line was found.
  for (int i = 0; i < 200 && !std::regex_search(text = err(), listening); ++i) {
    pollfd none{};
    ::poll(&none, 0, 50);  // the child's log file is polled: no other signal from another process
  }
  ::kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  EXPECT_TRUE(std::regex_search(text, listening)) << text;
  EXPECT_THAT(text, HasSubstr("level=info msg=\"Version: "));
  EXPECT_THAT(text, HasSubstr("level=warning msg=\"the card of the first reader is lent to every client that connects, without authentication\""));
}

}  // namespace
}  // namespace quorvel::cmd::devtool::fiscal_drive_connected
