/*
 * Runs the relay client against a small TCP server in the same process and checks the bytes sent,
 * the error texts, the log lines and the hang-ups. The server accepts and answers on a thread of
 * its own, while the test thread reads its records through accessors that take the same mutex. The
 * cases go from plain framing through a lost, absent or silent peer to a whole `Execute`. Some of
 * them change process-wide settings, which later tests would otherwise inherit.
 */
#include "quorvel/terminal/relay_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "orvane/common/lib/logger/logger.h"
#include "orvane/common/lib/logger/logtest/lines.h"
#include "orvane/common/lib/netio/net.h"

namespace quorvel::terminal {
namespace {

namespace logger = ::orvane::common::lib::logger;
namespace netio = ::orvane::common::lib::netio;
using Bytes = std::vector<std::uint8_t>;

// A card relay server on 127.0.0.1 serving one connection at a time: the ATR frame, then one
// answer frame per command frame. `answer` returning nothing closes the connection; `silent`
// makes it read commands and never answer.
class RelayServer {
 public:
  // The thread starts in the constructor body because `Loop` uses `mu_`, `received_` and `stop_`,
  // which are declared after `thread_` and would not exist yet in its initialiser. Port 0 lets the
  // kernel pick a free port, which `LocalAddr` reads back.
  RelayServer(std::optional<Bytes> atr, std::function<std::optional<Bytes>(const Bytes&)> answer)
      : atr_(std::move(atr)), answer_(std::move(answer)) {
    fd_ = netio::ListenTCP("127.0.0.1:0").value();
    address_ = netio::LocalAddr(fd_);
    thread_ = std::thread([this] { Loop(); });
  }
  ~RelayServer() {
    // The order matters: raise the flag, wake a blocked accept, wake a blocked `recv`, join, and
    // close the listener last, so the loop cannot be using `fd_` when its number is given up.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    {
      // `Loop` sets `conn_` to -1 under this lock before it closes the socket, so the shutdown
      // cannot hit a descriptor number that has been reused.
      std::lock_guard l(mu_);
      if (conn_ >= 0) ::shutdown(conn_, SHUT_RDWR);
    }
    thread_.join();
    ::close(fd_);
  }

  const std::string& Address() const { return address_; }
  // Every byte received, per connection.
  std::vector<Bytes> Received() {
    std::lock_guard l(mu_);
    return received_;
  }
  int Connections() {
    std::lock_guard l(mu_);
    return static_cast<int>(received_.size());
  }
  // Waits until the client has hung up `n` connections (false after 10 s).
  bool WaitClosed(int n) {
    std::unique_lock l(mu_);
    // The predicate is tested before the first wait, so a hang-up that happened before this call
    // counts too.
    return cv_.wait_for(l, std::chrono::seconds(10), [&] { return closed_ >= n; });
  }
  int Closed() {
    std::lock_guard l(mu_);
    return closed_;
  }

 private:
  void Loop() {
    while (!stop_) {
      auto accepted = netio::AcceptTCP(fd_);
      if (!accepted) return;
      const int c = *accepted;
      {
        std::lock_guard l(mu_);
        conn_ = c;
        // Added on accept, so a client that connects and sends nothing still counts in
        // `Connections`.
        received_.emplace_back();
      }
      Serve(c);
      {
        std::lock_guard l(mu_);
        conn_ = -1;
      }
      ::close(c);
    }
  }
  void Serve(int c) {
    // No ATR and an empty ATR differ: `nullopt` hangs up without a byte, while an empty `Bytes`
    // sends the single length byte 00.
    if (!atr_) return;  // close at once
    Bytes frame{static_cast<std::uint8_t>(atr_->size())};
    frame.insert(frame.end(), atr_->begin(), atr_->end());
    ::send(c, frame.data(), frame.size(), MSG_NOSIGNAL);
    for (;;) {
      std::uint8_t len;
      // Ends on the client's hang-up, a socket error or the destructor's shutdown. This is the one
      // exit that adds to `closed_`; hang-ups by the server itself do not.
      if (::recv(c, &len, 1, MSG_WAITALL) != 1) {
        std::lock_guard l(mu_);
        ++closed_;
        cv_.notify_all();
        return;
      }
      Bytes cmd(len);
      if (len && ::recv(c, cmd.data(), len, MSG_WAITALL) != len) return;
      {
        // Recorded before the answer goes out, so a client that has its answer can rely on the
        // command being in `Received`.
        std::lock_guard l(mu_);
        received_.back().push_back(len);
        received_.back().insert(received_.back().end(), cmd.begin(), cmd.end());
      }
      auto a = answer_(cmd);
      if (!a) return;
      // Without `silent`, an empty answer still goes out as a frame, the lone byte 00.
      if (a->empty() && silent) continue;
      Bytes out{static_cast<std::uint8_t>(a->size())};
      out.insert(out.end(), a->begin(), a->end());
      ::send(c, out.data(), out.size(), MSG_NOSIGNAL);
    }
  }

 public:
  // Set this before connecting: the server thread reads it without the lock.
  bool silent = false;

 private:
  std::optional<Bytes> atr_;
  std::function<std::optional<Bytes>(const Bytes&)> answer_;
  int fd_ = -1;
  int conn_ = -1;
  std::string address_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  int closed_ = 0;
  std::vector<Bytes> received_;
  std::atomic<bool> stop_{false};
};

using Lines = ::orvane::common::lib::logger::logtest::Lines;

TEST(TerminalRelay, FramesCommandsAndAnswers) {
  RelayServer server(Bytes{0x3B, 0x80, 0x80, 0x01, 0x01}, [](const Bytes& cmd) -> std::optional<Bytes> {
    if (cmd == Bytes{0x80, 0xCA, 0x9F, 0x7F, 0x00}) return Bytes{0x90, 0x00};
    return Bytes{0x6D};  // too short: passed on as it came
  });
  RemoteReader reader(server.Address());
  EXPECT_EQ(reader.Name(), server.Address());
  EXPECT_TRUE(reader.IsCardPresent());
  auto card = reader.Connect(1, 3);
  ASSERT_TRUE(card.has_value());
  EXPECT_EQ((*card)->ATR().String(), "3b80800101");

  auto r = (*card)->TransmitAPDU(sc::CommandAPDU{0x80, 0xCA, 0x9F, 0x7F, 0x00});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(Bytes(*r), (Bytes{0x90, 0x00}));
  r = (*card)->TransmitAPDU(sc::CommandAPDU{0x00, 0x00, 0x00, 0x00});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(Bytes(*r), Bytes{0x6D});

  // Too long to frame: refused before anything is written.
  Lines lines;
  // 256 does not fit the one-byte length, while 255 (FF) below is the largest size that does.
  auto big = (*card)->Transmit(Bytes(256, 0x11));
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().Text(), "card relay frame of 256 bytes is too long, at most 255 bytes");
  EXPECT_TRUE(lines.Text().empty());
  ASSERT_TRUE((*card)->Transmit(Bytes(255, 0x22)).has_value());

  ASSERT_TRUE((*card)->Disconnect().has_value());
  // Length byte, then command: 05 with five bytes, 04 with four, FF with 255 bytes of 22. The
  // refused 256-byte command leaves no trace.
  Bytes want = {0x05, 0x80, 0xCA, 0x9F, 0x7F, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0xFF};
  want.insert(want.end(), 255, 0x22);
  // The server sees the client hang up after the last answer.
  EXPECT_TRUE(server.WaitClosed(1));
  EXPECT_EQ(server.Received(), std::vector<Bytes>{want});
}

TEST(TerminalRelay, EmptyATRAndPeerThatHangsUp) {
  // 00 on accept: a card with an empty ATR; then the server hangs up on the first command.
  RelayServer server(Bytes{}, [](const Bytes&) -> std::optional<Bytes> { return std::nullopt; });
  RemoteReader reader(server.Address());
  auto card = reader.Connect(1, 3);
  ASSERT_TRUE(card.has_value());
  EXPECT_TRUE((*card)->ATR().empty());
  Lines lines;
  auto r = (*card)->TransmitAPDU(sc::CommandAPDU{0x80, 0xCA, 0x9F, 0x7F, 0x00});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "SCARD_W_UNRESPONSIVE_CARD");
  EXPECT_TRUE(lines.Text().empty());  // a clean end of stream is not logged

  // A server that closes before the ATR.
  RelayServer gone(std::nullopt, nullptr);
  auto c = RemoteReader(gone.Address()).Connect(1, 3);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().Text(), "SCARD_W_UNRESPONSIVE_CARD");
}

TEST(TerminalRelay, NoServerAndSilentServer) {
  // A port nobody listens on.
  const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The zeroed port makes `bind` choose a free one. Keeping `probe` open without `listen` holds
  // that port, so no other server can turn up there during the check.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string address = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  {
    Lines lines;
    auto c = RemoteReader(address).Connect(1, 3);  // bound but not listening: refused
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().Text(), "SCARD_W_UNRESPONSIVE_CARD");
    const std::string text = lines.Text();
    // One newline means one log line: the refusal is reported once, by `Connect`.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
    EXPECT_NE(text.find("level=warning msg=\"failed to connect to address " + address + ": dial tcp"), std::string::npos)
        << text;
  }
  ::close(probe);

  // A peer that goes silent fails the command after the read deadline.
  RelayServer server(Bytes{0x3B}, [](const Bytes&) -> std::optional<Bytes> { return Bytes{}; });
  server.silent = true;
  const auto saved = RelayTimeout;
  // Also bounds the ATR read inside `Connect`, which the server does answer; the command after it
  // gets a fresh 200 ms.
  RelayTimeout = std::chrono::milliseconds(200);
  // The temporary reader is gone after this statement; the card owns its socket and does not refer
  // back to it.
  auto card = RemoteReader(server.Address()).Connect(1, 3);
  ASSERT_TRUE(card.has_value());
  Lines lines;
  auto r = (*card)->TransmitAPDU(sc::CommandAPDU{0x00, 0x00, 0x00, 0x00});
  // Restored before the result is checked, since a failing `ASSERT` returns from the test at once.
  RelayTimeout = saved;
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "SCARD_W_UNRESPONSIVE_CARD");
  EXPECT_NE(lines.Text().find("level=error msg=\"failed to read from conn: read: i/o timeout"), std::string::npos)
      << lines.Text();
}

// The whole transaction over the relay: one connection per attempt, closed at its end.
TEST(TerminalRelay, ExecuteThroughTheRelay) {
  const Bytes cplc = {0x47, 0x90, 0x51, 0x67, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC,
                      0xDE, 0xF0, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
  RelayServer server(Bytes{}, [&](const Bytes& cmd) -> std::optional<Bytes> {
    if (cmd == Bytes{0x80, 0xCA, 0x9F, 0x7F, 0x00}) {
      // 9F 7F 14, the 20 bytes of `cplc`, then 90 00. `GetCPLC` drops the first three bytes and
      // the status word, which leaves the bytes `id` was made from.
      Bytes a = {0x9F, 0x7F, static_cast<std::uint8_t>(cplc.size())};
      a.insert(a.end(), cplc.begin(), cplc.end());
      a.insert(a.end(), {0x90, 0x00});
      return a;
    }
    // The answer to the version probe: 04 02 comes out as version 0x0402.
    if (cmd == Bytes{0x00, 0x00, 0x00, 0x00}) return Bytes{0x04, 0x02, 0x90, 0x00};
    return Bytes{0x90, 0x00};
  });
  // A non-empty address takes precedence over `SmartCardAPI`, so no PC/SC service is needed here.
  EmulatorAddress = server.Address();
  // Lets `CheckCard` accept the empty ATR as an unknown card instead of skipping the reader.
  AcceptUnknownJavacard = true;
  std::uint16_t version = 0;
  auto r = Execute(*codec::NewFactoryID(cplc), [&](sc::Card&, std::uint16_t v) -> errors::Result<> {
    version = v;
    return {};
  });
  EmulatorAddress.clear();
  AcceptUnknownJavacard = false;
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(version, 0x0402);
  EXPECT_TRUE(server.WaitClosed(1));
  EXPECT_EQ(server.Connections(), 1);
  EXPECT_EQ(server.Closed(), 1);
}

}  // namespace
}  // namespace quorvel::terminal
