#include "orvane/common/lib/netio/accept.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "orvane/common/lib/netio/net.h"

namespace orvane::common::lib::netio {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool NoDelay(int fd) {
  int on = 0;
  socklen_t len = sizeof on;
  return ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len) == 0 && on != 0;
}

// The loop on a thread of its own; `Stop` closes the listener and says how long the loop took
// to end.
class Looping {
 public:
  Looping(std::shared_ptr<Listener> l, AcceptLoop loop) : l_(std::move(l)), loop_(std::move(loop)) {
    t_ = std::thread([this] { loop_.Run(*l_); });
  }
  ~Looping() { Stop(); }
  Clock::duration Stop() {
    const auto start = Clock::now();
    l_->Close();
    if (t_.joinable()) t_.join();
    return Clock::now() - start;
  }

 private:
  std::shared_ptr<Listener> l_;
  AcceptLoop loop_;
  std::thread t_;
};

TEST(NetioAccept, ServesEachConnectionUntilClosed) {
  auto l = Listener::Listen("127.0.0.1:0").value();
  EXPECT_EQ(l->Addr().rfind("127.0.0.1:", 0), 0u) << l->Addr();
  std::atomic<int> served{0}, nodelay{0};
  AcceptLoop loop;
  loop.Serve = [&](int fd) {
    if (NoDelay(fd)) ++nodelay;
    ::close(fd);
    ++served;
  };
  Looping running(l, loop);
  for (int i = 0; i < 3; ++i) {
    const int c = DialTCP(l->Addr(), 5s).value();
    char b;
    EXPECT_EQ(::read(c, &b, 1), 0);  // served and closed
    ::close(c);
  }
  EXPECT_LT(running.Stop(), 1s);  // a blocked accept wakes at once
  EXPECT_EQ(served.load(), 3);
  EXPECT_EQ(nodelay.load(), 3);
  EXPECT_TRUE(l->Closed());
  auto after = l->Accept();
  ASSERT_FALSE(after);
  EXPECT_TRUE(errors::Is(after.error(), ErrListenerClosed));
  l->Close();  // twice is harmless
}

TEST(NetioAccept, FailuresBackOffAndCloseEndsTheWait) {
  struct Case {
    const char* name;
    std::chrono::milliseconds watch;  // how long the failures go on before the close
    int most;                         // tries allowed in that time
  } cases[] = {
      // 5 + 10 + 20 + 40 ms: about five tries in the first 100 ms, not thousands.
      {"first 100 ms", 100ms, 8},
      // The back-off reaches its 1 s bound: the close ends the wait long before it is over.
      {"bounded wait", 1600ms, 12},
  };
  for (const auto& c : cases) {
    auto l = Listener::Listen("127.0.0.1:0").value();
    std::atomic<int> tries{0}, told{0};
    AcceptLoop loop;
    loop.Serve = [](int fd) { ::close(fd); };
    loop.OnFailure = [&](const errors::Error& e) {
      EXPECT_EQ(e.Text(), "accept: Too many open files");
      ++told;
    };
    loop.Accept = [&](Listener&) -> errors::Result<int> {
      ++tries;
      return errors::Errorf("accept: %v", "Too many open files");
    };
    Looping running(l, loop);
    for (int i = 0; i < 10000 && tries.load() == 0; ++i) std::this_thread::sleep_for(1ms);
    const int first = tries.load();
    std::this_thread::sleep_for(c.watch);
    EXPECT_LT(running.Stop(), 500ms) << c.name;
    EXPECT_GE(tries.load() - first, 1) << c.name;
    EXPECT_LE(tries.load() - first, c.most) << c.name;
    EXPECT_EQ(told.load(), tries.load()) << c.name;
  }
}

TEST(NetioAccept, SuccessResetsTheBackOff) {
  auto l = Listener::Listen("127.0.0.1:0").value();
  std::vector<Clock::time_point> at;
  std::mutex mu;
  std::atomic<int> served{0};
  AcceptLoop loop;
  loop.Serve = [&](int fd) {
    ::close(fd);
    ++served;
  };
  // Six failures (back-off 5, 10, 20, 40, 80, 160 ms), the real accept once, then failures.
  loop.Accept = [&](Listener& self) -> errors::Result<int> {
    std::size_t n;
    {
      std::lock_guard g(mu);
      at.push_back(Clock::now());
      n = at.size();
    }
    if (n == 7) return self.Accept();
    return errors::Errorf("accept: %v", "Cannot allocate memory");
  };
  Looping running(l, loop);
  std::this_thread::sleep_for(400ms);
  const int c = DialTCP(l->Addr(), 5s).value();
  for (int i = 0; i < 500 && served.load() == 0; ++i) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(100ms);
  running.Stop();
  ::close(c);
  ASSERT_EQ(served.load(), 1);
  std::lock_guard g(mu);
  ASSERT_GE(at.size(), 9u);
  // Before the success the waits grew; after it the first wait is the shortest again.
  EXPECT_GE(at[6] - at[5], 150ms);
  EXPECT_LT(at[8] - at[7], at[6] - at[5]);
}

// A wait of the server's own (here: for a slot that never frees) ends with the listener: the
// close runs the wake, and a wake registered after the close runs at once.
TEST(NetioAccept, CloseWakesTheServersOwnWait) {
  auto l = Listener::Listen("127.0.0.1:0").value();
  std::mutex mu;
  std::condition_variable cv;
  l->OnClose([&] {
    std::lock_guard g(mu);
    cv.notify_all();
  });
  bool waiting = false;
  AcceptLoop loop;
  loop.Serve = [](int fd) { ::close(fd); };
  loop.Accept = [&](Listener& self) -> errors::Result<int> {
    std::unique_lock g(mu);
    waiting = true;
    cv.notify_all();
    while (!self.Closed()) cv.wait(g);
    return ErrListenerClosed();
  };
  Looping running(l, loop);
  {
    std::unique_lock g(mu);
    ASSERT_TRUE(cv.wait_for(g, 10s, [&] { return waiting; }));  // the loop sleeps in its wait now
  }
  EXPECT_LT(running.Stop(), 1s);
  int late = 0;
  l->OnClose([&] { ++late; });
  EXPECT_EQ(late, 1);
}

}  // namespace
}  // namespace orvane::common::lib::netio
