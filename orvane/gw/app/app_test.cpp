#include "orvane/gw/app/app.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "orvane/common/lib/logger/logtest/lines.h"
#include "orvane/common/lib/testenv/testenv.h"
#include "orvane/gw/app/device_test.h"
#include "orvane/gw/handler/testkit_test.h"

namespace orvane::gw::app {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace bus = ::orvane::bus::bus;
namespace handler = ::orvane::gw::handler;
namespace devicetest = ::orvane::gw::app::devicetest;
using devicetest::ReadToEnd;
using devicetest::Bytes;

// The gateway on 127.0.0.1:0 in front of the handlers' fake API service, `Run` on a thread of
// its own; the destructor closes the listener and waits for the connections.
class Gateway {
 public:
  explicit Gateway(handler::FakeAPI& api, std::function<void(App&)> tune = {}) : Gateway(api.Bus(), std::move(tune)) {}
  explicit Gateway(std::shared_ptr<pubsub::Bus> bus, std::function<void(App&)> tune = {}) {
    app_.Buz = std::move(bus);
    app_.MessageProcessDeadline = 5s;
    app_.Bind = "127.0.0.1:0";
    app_.ReadTimeout = 5s;
    app_.Listener = netio::Listener::Listen("127.0.0.1:0").value();
    if (tune) tune(app_);
    t_ = std::thread([this] { app_.Run(); });
  }
  ~Gateway() { EXPECT_LT(Stop(), 2s); }
  // Closes the listener; how long `Run` took to return.
  Clock::duration Close() {
    const auto start = Clock::now();
    app_.Listener->Close();
    if (t_.joinable()) t_.join();
    return Clock::now() - start;
  }
  // Closes the listener and waits for the connections; how long `Run` took to return.
  Clock::duration Stop() {
    const auto took = Close();
    EXPECT_TRUE(app_.Wait(20s));
    return took;
  }
  std::string Addr() const { return app_.Listener->Addr(); }
  App& app() { return app_; }

 private:
  App app_;
  std::thread t_;
};

double Closed(const std::string& by) { return ClosedConnectionCount().Value({"gw", by}); }
double Versions(const std::string& v) { return MessagesVersionCount().Value({v}); }

// Waits until `f` holds, at most `limit`.
template <class F>
bool Eventually(F f, std::chrono::milliseconds limit = 10s) {
  for (auto until = Clock::now() + limit; Clock::now() < until; std::this_thread::sleep_for(2ms)) {
    if (f()) return true;
  }
  return f();
}

bus::Response Handled(std::size_t files, std::size_t body = 2) {
  bus::Response r;
  r.StatusInfo = bus::StatusInfo{};
  for (std::size_t i = 0; i < files; ++i) r.AckFiles.push_back(bus::AckFile{.Status = 0, .Body = Bytes(body, 0x5A)});
  return r;
}

// A socket that is connected to the gateway and sends what it is told.
int Dial(const std::string& addr) {
  auto fd = netio::DialTCP(addr, 5s);
  EXPECT_TRUE(fd.has_value());
  return fd.value_or(-1);
}

TEST(GwApp, ConnectionOutcomes) {
  struct Case {
    const char* name;
    std::chrono::milliseconds readTimeout;
    Bytes send;          // the device's bytes
    bool shut;           // the device shuts its sending side after them
    bool block;          // 127.0.0.1 is on the block list
    std::string reason;  // the close reason counted
    std::string version; // the version counted; "" none
    bool answered;       // a format-6 or format-5 response frame came back
    int status;          // its status code
    std::size_t stats;   // "ip.stats" messages
    bool raw = false;    // some other answer came back (a legacy error message)
    int cap = kDefaultMaxMessageSize;
  } cases[] = {
      {"format 6", 5s, devicetest::Request6({1}), true, false, "normal", "6", true, 0, 1},
      {"format 5", 5s, devicetest::Request6({1}, "UZ123456789012", 5), true, false, "normal", "5", true, 0, 1},
      {"format 3, unreadable", 5s, {3, 0xFF, 0xFF}, true, false, "message3-decode-error", "3", false, 0, 1, true},
      {"format 4, unreadable", 5s, {4, 0xFF, 0xFF}, true, false, "message4-decode-error", "4", false, 0, 1, true},
      {"frame over the cap", 5s, devicetest::Request6({1}), true, false, "message6-decode-error", "6", true, 102, 1,
       false, 16},
      {"foreign first byte", 5s, {7, 1, 2, 3}, true, false, "unsupported-version", "other", false, 0, 1},
      {"silent client", 300ms, {}, false, false, "read-error", "", false, 0, 0},
      {"read timeout zero", 0ms, devicetest::Request6({1}), true, false, "read-error", "", false, 0, 0},
      {"blocked address", 5s, devicetest::Request6({1}), true, true, "blocked", "", false, 0, 0},
      // The frame is still coming when the deadline passes: the handler answers 101.
      {"still sending", 300ms, {6, 0x8A}, false, false, "message6-decode-error", "6", true, 101, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    handler::FakeAPI api;
    api.SetReply(Handled(1));
    if (c.block) {
      std::unique_lock l(ListLock());
      BlockList().insert("127.0.0.1");
    }
    const double reason0 = Closed(c.reason);
    const double normal0 = Closed("normal");
    const double v0 = c.version.empty() ? 0 : Versions(c.version);
    const double all0 = Versions("3") + Versions("4") + Versions("5") + Versions("6") + Versions("other");
    const double durations0 = ConnectionHandleDuration().Value({});
    {
      Gateway gw(api, [&](App& a) {
        a.ReadTimeout = c.readTimeout;
        a.MaxMessageSize = c.cap;
      });
      const auto start = Clock::now();
      auto reply = devicetest::Exchange(gw.Addr(), c.send, c.shut);
      const auto took = Clock::now() - start;
      EXPECT_EQ(reply.Frame.has_value(), c.answered) << reply.Raw.size();
      if (!c.answered) {
        EXPECT_EQ(reply.Raw.empty(), !c.raw);
      }
      if (reply.Frame && c.answered) {
        ASSERT_TRUE(reply.Frame->StatusInfo.has_value());
        EXPECT_EQ(reply.Frame->StatusInfo->StatusCode, c.status);
      }
      if (c.readTimeout > 0ms && !c.shut) {
        EXPECT_GE(took, c.readTimeout - 20ms);  // held until the deadline, not longer than needed
        EXPECT_LT(took, c.readTimeout + 5s);
      }
    }
    EXPECT_EQ(Closed(c.reason) - reason0, 1);
    if (c.reason != "normal") {
      EXPECT_EQ(Closed("normal"), normal0);
    }
    if (!c.version.empty()) {
      EXPECT_EQ(Versions(c.version) - v0, 1);
    }
    const double all1 = Versions("3") + Versions("4") + Versions("5") + Versions("6") + Versions("other");
    EXPECT_EQ(all1 - all0, c.version.empty() ? 0 : 1);
    EXPECT_EQ(ConnectionHandleDuration().Value({}) - durations0, 1);
    const auto stats = api.Stats();
    EXPECT_EQ(stats.size(), c.stats);
    if (c.stats == 1 && stats.size() == 1) {
      EXPECT_EQ(stats[0].at("ip-addr"), std::vector<std::string>{"127.0.0.1"});
      EXPECT_EQ(stats[0].at("closed-by"), std::vector<std::string>{c.reason});
    }
    if (c.block) {
      std::unique_lock l(ListLock());
      BlockList().clear();
      EXPECT_TRUE(api.Requests().empty());
    }
  }
}

TEST(GwApp, ADeviceThatNeverReadsIsEndedByTheWriteDeadline) {
  handler::FakeAPI api;
  api.SetReply(Handled(1, 1 << 20));  // a 1 MiB answer
  const double failed0 = Closed("message6-reponse-write-error");
  Gateway gw(api, [](App& a) {
    a.WriteTimeout = 300ms;
    // Small socket buffers on the gateway's side, so the answer cannot be parked in them.
    a.Accept = [](netio::Listener& l) -> errors::Result<int> {
      auto fd = l.Accept();
      if (fd) {
        const int small = 4096;
        ::setsockopt(*fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
      }
      return fd;
    };
  });
  const int small = 4096;
  const int dev = Dial(gw.Addr());
  ::setsockopt(dev, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  const Bytes req = devicetest::Request6({1});
  ASSERT_EQ(::send(dev, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  const auto start = Clock::now();
  EXPECT_TRUE(Eventually([&] { return Closed("message6-reponse-write-error") > failed0; }, 15s));
  EXPECT_LT(Clock::now() - start, 10s);
  EXPECT_TRUE(Eventually([&] { return gw.app().Running() == 0; }));
  ::close(dev);
}

TEST(GwApp, AcceptFailuresBackOffAndClosingEndsRun) {
  handler::FakeAPI api;
  std::atomic<int> tries{0};
  const double fails0 = AcceptConnectionFailCount().Value({});
  Gateway gw(api, [&](App& a) {
    a.Accept = [&](netio::Listener&) -> errors::Result<int> {
      ++tries;
      return errors::Errorf("accept: %v", "Too many open files");
    };
  });
  ASSERT_TRUE(Eventually([&] { return tries.load() >= 1; }));
  const int first = tries.load();
  std::this_thread::sleep_for(100ms);
  const int seen = tries.load() - first;
  EXPECT_GE(seen, 1);
  EXPECT_LE(seen, 8);  // 5, 10, 20, 40 ms apart, not a spinning core
  EXPECT_LT(gw.Stop(), 1s);
  EXPECT_EQ(AcceptConnectionFailCount().Value({}) - fails0, tries.load());
}

TEST(GwApp, ANormalExchangeGoesThroughWhileSlowClientsHoldConnections) {
  handler::FakeAPI api;
  api.SetReply(Handled(1));
  Gateway gw(api, [](App& a) { a.ReadTimeout = 30s; });
  std::vector<int> idle, drip;
  for (int i = 0; i < 200; ++i) idle.push_back(Dial(gw.Addr()));
  for (int i = 0; i < 50; ++i) drip.push_back(Dial(gw.Addr()));
  // Each dripping client sends a format-6 frame one byte a second.
  const Bytes frame = devicetest::Request6({1});
  std::atomic<bool> stop{false};
  std::thread dripper([&] {
    for (std::size_t at = 0; at < frame.size() && !stop.load(); ++at) {
      for (int fd : drip) (void)::send(fd, &frame[at], 1, MSG_NOSIGNAL);
      for (int i = 0; i < 100 && !stop.load(); ++i) std::this_thread::sleep_for(10ms);
    }
  });
  EXPECT_TRUE(Eventually([&] { return gw.app().Running() >= 250; }));
  for (int round = 0; round < 3; ++round) {
    const auto start = Clock::now();
    auto reply = devicetest::Exchange(gw.Addr(), frame, true, 10s);
    ASSERT_TRUE(reply.Frame.has_value()) << round;
    EXPECT_EQ(reply.Frame->AckFiles.size(), 1u);
    EXPECT_LT(Clock::now() - start, 3s) << round;  // deadlines are 5 s and 30 s
    std::this_thread::sleep_for(500ms);
  }
  stop = true;
  dripper.join();
  for (int fd : idle) ::close(fd);
  for (int fd : drip) ::close(fd);
}

// Connections waiting in the accept queue of the listening socket `fd` (for a listening socket
// Linux reports it as tcpi_unacked).
int ListenQueue(int fd) {
  tcp_info ti{};
  socklen_t n = sizeof ti;
  EXPECT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &n), 0);
  return static_cast<int>(ti.tcpi_unacked);
}

// The API service as a stopping gateway meets it: it holds each request until released, then
// answers it with one acknowledgement per file.
class HeldAPI {
 public:
  HeldAPI() {
    EXPECT_TRUE(bus_->Subscribe("message6.request", [this](const pubsub::MessagePtr& m) {
      std::size_t files = 0;
      if (auto req = bus::Unmarshal<bus::Request>(m->GetBody())) files = req->Files.size();
      {
        std::unique_lock l(mu_);
        ++seen_;
        cv_.notify_all();
        cv_.wait_for(l, 30s, [&] { return released_; });
      }
      auto reply = bus_->Message("");
      reply->SetBody(bus::Marshal(Handled(files)).value());
      (void)m->Respond(reply);
    }).has_value());
  }
  ~HeldAPI() {
    Release();
    bus_->Wait(10s);
  }
  std::shared_ptr<pubsub::Bus> Bus() const { return bus_; }
  bool WaitSeen(int n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, 10s, [&] { return seen_ >= n; });
  }
  int Seen() {
    std::lock_guard l(mu_);
    return seen_;
  }
  void Release() {
    std::lock_guard l(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::shared_ptr<::orvane::test_server::service::localBus> bus_ = ::orvane::test_server::service::NewLocalBus();
  std::mutex mu_;
  std::condition_variable cv_;
  int seen_ = 0;
  bool released_ = false;
};

// At the bound with no connection stalled (both requests are with the API service), the next
// device is taken but not served, further ones wait in the listen queue, and nothing is
// displaced. Then either a slot frees and the device taken is served, or the listener is closed
// and `Run` ends at once, closing it unserved.
TEST(GwApp, ConnectionsPastTheBoundWaitInTheListenQueue) {
  for (const bool close : {false, true}) {
    SCOPED_TRACE(close ? "listener closed" : "slot freed");
    HeldAPI api;
    std::atomic<int> accepted{0};
    Gateway gw(api.Bus(), [&](App& a) {
      a.MaxConnections = 2;
      a.ReadTimeout = 60s;
      a.Accept = [&](netio::Listener& l) -> errors::Result<int> {
        auto fd = l.Accept();
        if (fd) ++accepted;
        return fd;
      };
    });
    std::optional<devicetest::Reply> replies[3];
    std::vector<std::thread> devices;
    for (int i = 0; i < 2; ++i) {
      devices.emplace_back([&, i] { replies[i] = devicetest::Exchange(gw.Addr(), devicetest::Request6({1}), true, 30s); });
    }
    ASSERT_TRUE(api.WaitSeen(2));
    const double displaced0 = Closed("displaced");
    devices.emplace_back([&] { replies[2] = devicetest::Exchange(gw.Addr(), devicetest::Request6({1}), true, 30s); });
    ASSERT_TRUE(Eventually([&] { return accepted.load() == 3; }));
    const int queued = Dial(gw.Addr());
    ASSERT_TRUE(Eventually([&] { return ListenQueue(gw.app().Listener->fd()) == 1; }));
    std::this_thread::sleep_for(kStallBeforeDisplace * 2);
    EXPECT_EQ(gw.app().Running(), 2);
    EXPECT_EQ(accepted.load(), 3);
    EXPECT_EQ(api.Seen(), 2);
    EXPECT_EQ(Closed("displaced"), displaced0);
    if (close) {
      EXPECT_LT(gw.Close(), 1s);
    }
    api.Release();
    for (auto& t : devices) t.join();
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      ASSERT_TRUE(replies[i].has_value());
      if (close && i == 2) {
        EXPECT_TRUE(replies[i]->Raw.empty());
        continue;
      }
      ASSERT_TRUE(replies[i]->Frame.has_value());
      EXPECT_EQ(replies[i]->Frame->AckFiles.size(), 1u);
    }
    if (!close) {
      EXPECT_TRUE(Eventually([&] { return accepted.load() == 4; }));  // the one queued is taken next
    }
    ::close(queued);
  }
}

// A bound held by stalled peers: a good device is taken at once and served as soon as one of
// them has stalled, displacing of the stalled the one that received the fewest bytes, which is
// closed with its reason; a peer that sent more, and one just taken, keep their connections.
TEST(GwApp, StalledPeersMakeRoomAtTheBound) {
  ::orvane::common::lib::logger::logtest::Lines log;
  handler::FakeAPI api;
  api.SetReply(Handled(1));
  Gateway gw(api, [](App& a) {
    a.MaxConnections = 3;
    a.ReadTimeout = 60s;
  });
  // Peers that announce a 2 MiB frame and stop: after 5 bytes, after 105, and after none.
  const Bytes lie{6, 0x8A, 0xFF, 0xFF, 0x7F};
  auto stalled = [&](std::size_t extra) {
    const int fd = Dial(gw.Addr());
    Bytes b = lie;
    b.resize(lie.size() + extra, 0x01);
    EXPECT_EQ(::send(fd, b.data(), b.size(), MSG_NOSIGNAL), static_cast<ssize_t>(b.size()));
    return fd;
  };
  const int few = stalled(0);
  const int more = stalled(100);
  const int silent = Dial(gw.Addr());
  ASSERT_TRUE(Eventually([&] { return gw.app().Running() == 3; }));
  const double displaced0 = Closed("displaced");
  auto open = [](int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;  // nothing came, not even the end
  };

  // All three stalled: the good device displaces the silent one (fewest bytes), unanswered.
  std::this_thread::sleep_for(kStallBeforeDisplace * 4);
  auto serve = [&](int displaced) {
    const auto reply = devicetest::Exchange(gw.Addr(), devicetest::Request6({1}), true, 20s);
    ASSERT_TRUE(reply.Frame.has_value());
    EXPECT_EQ(reply.Frame->AckFiles.size(), 1u);
    EXPECT_TRUE(Eventually([&] { return Closed("displaced") - displaced0 == displaced; }));
  };
  serve(1);
  EXPECT_TRUE(ReadToEnd(silent).empty());

  // Full again with a newcomer: the next device displaces the peer with 5 bytes (answered 101,
  // as a frame cut short), not the newcomer (not stalled yet) nor the peer with 105 bytes.
  ASSERT_TRUE(Eventually([&] { return gw.app().Running() == 2; }));
  const int newest = stalled(0);
  ASSERT_TRUE(Eventually([&] { return gw.app().Running() == 3; }));
  serve(2);
  const auto answer = devicetest::DecodeResponse(ReadToEnd(few));
  ASSERT_TRUE(answer.has_value());
  ASSERT_TRUE(answer->StatusInfo.has_value());
  EXPECT_EQ(answer->StatusInfo->StatusCode, 101);
  EXPECT_TRUE(open(more));
  EXPECT_TRUE(open(newest));
  for (int fd : {silent, few, more, newest}) ::close(fd);
  const auto debug = log.Get("debug");
  const auto displaced = std::count_if(debug.begin(), debug.end(), [](const std::string& l) {
    return l.rfind("displaced 127.0.0.1:", 0) == 0 && l.find(" at the connection bound: ") != std::string::npos;
  });
  EXPECT_EQ(displaced, 2) << log.Text();
}

// The cut of a stop: a request already sent on is answered as usual; a device still sending is
// answered 101 at once, and a request read whole after the cut is dropped unsent, so nothing of
// either reaches the API service.
TEST(GwApp, CutReadsEndsTheReadingAndSendsNothingMoreOn) {
  HeldAPI api;
  Gateway gw(api.Bus(), [](App& a) { a.ReadTimeout = 60s; });
  std::optional<devicetest::Reply> sent;
  std::thread device([&] { sent = devicetest::Exchange(gw.Addr(), devicetest::Request6({1, 2}), true, 30s); });
  ASSERT_TRUE(api.WaitSeen(1));

  const Bytes frame = devicetest::Request6({3});
  const int slow = Dial(gw.Addr());
  ASSERT_EQ(::send(slow, frame.data(), 5, MSG_NOSIGNAL), 5);
  ASSERT_TRUE(Eventually([&] { return gw.app().Running() == 2; }));
  const double decode0 = Closed("message6-decode-error");
  const double unsent0 = Closed("message6-request-send-error");
  gw.app().CutReads();
  const auto answer = devicetest::DecodeResponse(ReadToEnd(slow));
  ::close(slow);
  ASSERT_TRUE(answer.has_value());
  ASSERT_TRUE(answer->StatusInfo.has_value());
  EXPECT_EQ(answer->StatusInfo->StatusCode, 101);
  EXPECT_TRUE(Eventually([&] { return Closed("message6-decode-error") - decode0 == 1; }));

  api.Release();
  device.join();
  ASSERT_TRUE(sent->Frame.has_value());
  ASSERT_TRUE(sent->Frame->StatusInfo.has_value());
  EXPECT_EQ(sent->Frame->StatusInfo->StatusCode, 0);
  EXPECT_EQ(sent->Frame->AckFiles.size(), 2u);

  // A whole request whose connection is served after the cut: read, but not sent on.
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  ASSERT_EQ(::send(sv[1], frame.data(), frame.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frame.size()));
  gw.app().handleConnection(sv[0]);
  EXPECT_TRUE(ReadToEnd(sv[1]).empty());
  ::close(sv[1]);
  EXPECT_EQ(Closed("message6-request-send-error") - unsent0, 1);
  EXPECT_EQ(api.Seen(), 1);
}

TEST(GwApp, RunRecordsItsBindsAndAnswersPings) {
  handler::FakeAPI api;
  const int port = ::orvane::common::lib::testenv::FreePort();
  pubsub::Binds binds;
  const std::string metrics = "127.0.0.1:" + std::to_string(port);
  Gateway gw(api, [&](App& a) {
    a.AllBinds = &binds;
    a.Metrics = metrics;
    a.Pingable = true;
  });
  std::mutex mu;
  std::vector<std::string> got;
  auto sub = api.Bus()->Subscribe("pong", [&](const pubsub::MessagePtr& m) {
    std::lock_guard l(mu);
    got = m->GetHeaders("binds");
  });
  ASSERT_TRUE(sub.has_value());
  ASSERT_TRUE(Eventually([&] {
    (void)api.Bus()->Message("ping")->Send();
    std::this_thread::sleep_for(20ms);
    std::lock_guard l(mu);
    return !got.empty();
  }));
  std::lock_guard l(mu);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"bind@127.0.0.1:0", "metrics@" + metrics}));
  EXPECT_EQ(binds.at("bind"), "127.0.0.1:0");
  EXPECT_EQ(binds.at("metrics"), metrics);
}

// The address lists over HTTP, as one table of requests in order.
TEST(GwApp, AddressListsOverHTTP) {
  handler::FakeAPI api;
  api.SetReply(Handled(1));
  const int port = ::orvane::common::lib::testenv::FreePort();
  Gateway gw(api, [&](App& a) { a.Metrics = "127.0.0.1:" + std::to_string(port); });
  httplib::Client http("127.0.0.1", port);
  http.set_connection_timeout(5);
  http.set_read_timeout(5);
  ASSERT_TRUE(Eventually([&] { return static_cast<bool>(http.Get("/metrics")); }));

  struct Step {
    const char* method;
    std::string target;
    int status;
    std::string body;  // for lists of one entry or none, exact
  } steps[] = {
      {"GET", "/block?op=add&ip=127.0.0.1", 200, "127.0.0.1\n"},
      {"GET", "/block?op=add", 404, "not found"},
      {"GET", "/block?op=add&ip=", 404, "not found"},
      {"POST", "/block?op=list", 404, "not found"},
      {"GET", "/block?op=LIST", 404, "not found"},
      {"GET", "/block?op=List", 404, "not found"},
      {"GET", "/block", 404, "not found"},
      {"GET", "/block?op=del&ip=10.0.0.9", 200, "127.0.0.1\n"},
      {"GET", "/debug?op=list", 200, ""},
      {"GET", "/debug?op=add&ip=10.0.0.5&ip=10.0.0.6", 200, "10.0.0.5\n"},
      {"GET", "/block?op=list", 200, "127.0.0.1\n"},
      {"GET", "/debug?op=add&ip=10%2E0.0.7", 200, ""},  // two entries: checked below
      {"GET", "/debug?op=clear", 200, ""},
      {"GET", "/block?op=list", 200, "127.0.0.1\n"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(std::string(s.method) + " " + s.target);
    auto r = std::string(s.method) == "GET" ? http.Get(s.target) : http.Post(s.target, "", "text/plain");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, s.status);
    EXPECT_EQ(r->get_header_value("Content-Type"), "text/plain");
    if (s.target.find("10%2E0.0.7") != std::string::npos) {
      EXPECT_TRUE(r->body == "10.0.0.5\n10.0.0.7\n" || r->body == "10.0.0.7\n10.0.0.5\n") << r->body;
    } else {
      EXPECT_EQ(r->body, s.body);
    }
  }

  // The next connection from the blocked address is closed unread.
  const double blocked0 = Closed("blocked");
  auto reply = devicetest::Exchange(gw.Addr(), devicetest::Request6({1}));
  EXPECT_TRUE(reply.Raw.empty());
  EXPECT_TRUE(Eventually([&] { return Closed("blocked") - blocked0 == 1; }));
  EXPECT_TRUE(api.Requests().empty());
  auto cleared = http.Get("/block?op=clear");
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->body, "");
  reply = devicetest::Exchange(gw.Addr(), devicetest::Request6({1}));
  EXPECT_TRUE(reply.Frame.has_value());

  // The gateway's families are exported beside the default registry's.
  auto m = http.Get("/metrics");
  ASSERT_TRUE(m);
  for (const char* name : {"lb_closed_connection_count{backend=\"gw\",by=\"blocked\"}", "messages_version_count",
                           "lb_connection_handle_duration_seconds_bucket"}) {
    EXPECT_NE(m->body.find(name), std::string::npos) << name;
  }
}

}  // namespace
}  // namespace orvane::gw::app

namespace orvane::gw::app {
namespace {

namespace logger = ::orvane::common::lib::logger;

TEST(GwApp, LogLines) {
  logger::logtest::Lines log;
  {
    // An empty Bind ends the process at start.
    std::vector<int> exits;
    logger::Log().SetExitFunc([&](int code) { exits.push_back(code); });
    App empty;
    empty.Run();
    logger::Log().SetExitFunc([](int code) { std::exit(code); });
    EXPECT_EQ(exits, std::vector<int>{1});
    EXPECT_EQ(log.Get("fatal"), std::vector<std::string>{"specify the address to listen on with -bind"});
  }
  handler::FakeAPI api;
  int failures = 0;
  {
    Gateway gw(api, [&](App& a) {
      a.ReadTimeout = 200ms;
      a.Accept = [&](netio::Listener& l) -> errors::Result<int> {
        if (failures++ == 0) return errors::Errorf("accept: %v", "Too many open files");
        return l.Accept();
      };
    });
    const int silent = Dial(gw.Addr());
    auto foreign = devicetest::Exchange(gw.Addr(), {9});
    EXPECT_TRUE(foreign.Raw.empty());
    char b;
    EXPECT_LE(::read(silent, &b, 1), 0);  // closed by the gateway after the read deadline
    ::close(silent);
  }
  const auto warnings = log.Get("warning");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].rfind("failed to accept: accept: Too many open files", 0), 0u) << warnings[0];
  const auto debug = log.Get("debug");
  auto has = [&](const std::string& prefix, const std::string& suffix) {
    return std::any_of(debug.begin(), debug.end(), [&](const std::string& l) {
      return l.rfind(prefix, 0) == 0 && l.ends_with(suffix);
    });
  };
  EXPECT_TRUE(has("unsupported version read from 127.0.0.1:", ": 9")) << log.Text();
  EXPECT_TRUE(has("failed to read from 127.0.0.1:", ": read: i/o timeout")) << log.Text();
}

}  // namespace
}  // namespace orvane::gw::app
