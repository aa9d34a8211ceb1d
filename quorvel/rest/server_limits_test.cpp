// The HTTP layer under clients that misbehave: bad framing, oversized heads and bodies,
// pipelining, keep-alive limits, trickling, idle and silent connections (also over TLS), a
// slow handler, the TLS 1.2 suites, and the API page's redirect and byte ranges. Real sockets
// against the real server on a loopback port; deadlines are shortened where the behaviour is
// the same, so that the tests stay fast.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "orvane/common/lib/netio/net.h"
#include "orvane/common/lib/testenv/testenv.h"
#include "quorvel/rest/fake_drive_test.h"
#include "quorvel/rest/service_test.h"
#include "quorvel/tlsmanager/testpki_test.h"

namespace quorvel::rest {
namespace {

using testing::CaptureLog;
using testing::FakeDrive;
using testing::TestService;
using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const std::string kList = "POST /FiscalDrive/List HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n";

// One parsed answer.
struct Answer {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;
  std::string Header(const std::string& name) const {
    for (const auto& [k, v] : headers) {
      if (k == name) return v;
    }
    return {};
  }
  bool Has(const std::string& name) const {
    for (const auto& [k, v] : headers) {
      if (k == name) return true;
    }
    return false;
  }
};

// A plain TCP client that writes raw bytes and reads answers framed by Content-Length.
class Raw {
 public:
  explicit Raw(int port) {
    auto d = ::orvane::common::lib::netio::DialTCP("127.0.0.1:" + std::to_string(port), std::chrono::seconds(5));
    if (d) fd_ = *d;
  }
  ~Raw() { Close(); }
  Raw(const Raw&) = delete;
  Raw& operator=(const Raw&) = delete;

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool Send(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Reads more bytes; false on end of stream, error or time-out.
  bool Fill(Clock::time_point until) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    pollfd p{fd_, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) != 1) return false;
    char b[16384];
    const ssize_t n = ::recv(fd_, b, sizeof b, 0);
    if (n <= 0) return false;
    buf_.append(b, static_cast<std::size_t>(n));
    return true;
  }
  // The next answer (none on end of stream or time-out).
  std::optional<Answer> Read(std::chrono::milliseconds timeout = 10s) {
    const auto until = Clock::now() + timeout;
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill(until)) return std::nullopt;
    }
    Answer a;
    std::istringstream head(buf_.substr(0, end));
    std::string line;
    std::getline(head, line);
    if (line.size() < 12) return std::nullopt;
    a.status = std::stoi(line.substr(9, 3));
    std::size_t length = 0;
    while (std::getline(head, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const std::size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string k = line.substr(0, colon);
      for (char& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.erase(0, 1);
      if (k == "content-length") length = std::stoul(v);
      a.headers.emplace_back(k, v);
    }
    buf_.erase(0, end + 4);
    while (buf_.size() < length) {
      if (!Fill(until)) return std::nullopt;
    }
    a.body = buf_.substr(0, length);
    buf_.erase(0, length);
    return a;
  }
  // Whether the server closes the connection within `timeout` (bytes before the end are kept).
  bool ClosedWithin(std::chrono::milliseconds timeout) {
    const auto until = Clock::now() + timeout;
    while (Clock::now() < until) {
      pollfd p{fd_, POLLIN, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left, 1))) != 1) continue;
      char b[4096];
      const ssize_t n = ::recv(fd_, b, sizeof b, 0);
      if (n <= 0) return true;
      buf_.append(b, static_cast<std::size_t>(n));
    }
    return false;
  }

 private:
  int fd_ = -1;
  std::string buf_;
};

// Every request-log line of a capture.
std::vector<Json> RequestLines(const std::string& text) {
  std::vector<Json> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("{\"time\"") && line.find("\"remote_ip\"") != std::string::npos) out.push_back(Json::parse(line));
  }
  return out;
}

// A server with the given routes on a loopback port, served on a thread of its own.
class Serving {
 public:
  Serving(Router router, ServerOptions options) : server_(std::move(router), std::move(options)) {
    EXPECT_TRUE(server_.Listen("127.0.0.1:0").has_value());
    thread_ = std::thread([this] { (void)server_.Serve(); });
  }
  ~Serving() {
    server_.Stop();
    thread_.join();
  }
  int Port() const { return server_.Port(); }

 private:
  Server server_;
  std::thread thread_;
};

// A router with the one route GET /ping, answered "OK".
Router PingRouter() {
  Router r;
  r.Root().GET("/ping", [](Context& c) -> Reply {
    c.OK();
    return {};
  });
  return r;
}

// Raises the soft descriptor limit to what a test needs; false when the hard limit is lower.
bool EnoughDescriptors(rlim_t needed) {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return false;
  if (r.rlim_cur >= needed) return true;
  if (r.rlim_max != RLIM_INFINITY && r.rlim_max < needed) return false;
  r.rlim_cur = needed;
  return ::setrlimit(RLIMIT_NOFILE, &r) == 0;
}

std::size_t RSSBytes() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6)) * 1024;
  }
  return 0;
}

// Invalid or contradictory framing is refused at once (400, 413 or 431), the connection is
// closed, and the refusal is in the request log with what was read of the request.
TEST(RestServerLimits, FramingRefusals) {
  FakeDrive drive;
  drive.Standard();
  CaptureLog log;
  ServerOptions opt;
  opt.ReadTimeout = 20s;  // nothing here may wait for a time-out
  TestService s(drive.Address(), opt);
  s.Start();
  const std::string post = "POST /FiscalDrive/List HTTP/1.1\r\nHost: h1\r\n";
  std::string many_fields = post;
  for (int i = 0; i < 101; ++i) many_fields += "X-F" + std::to_string(i) + ": v\r\n";
  struct Case {
    std::string name;
    std::string request;
    int status;
    std::string method;  // in the log line ("" when the request line was not read)
  };
  const std::vector<Case> cases = {
      {"negative length", post + "Content-Length: -1\r\n\r\n", 400, "POST"},
      {"length that is no number", post + "Content-Length: abc\r\n\r\n", 400, "POST"},
      {"two equal lengths", post + "Content-Length: 5\r\nContent-Length: 5\r\n\r\nabcde", 400, "POST"},
      {"two different lengths", post + "Content-Length: 5\r\nContent-Length: 6\r\n\r\nabcde", 400, "POST"},
      {"length list", post + "Content-Length: 5, 5\r\n\r\nabcde", 400, "POST"},
      {"gzip coding", post + "Transfer-Encoding: gzip\r\n\r\n", 400, "POST"},
      {"gzip then chunked", post + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 400, "POST"},
      {"chunked twice", post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400, "POST"},
      {"chunked and length", post + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n", 400, "POST"},
      {"bad chunk size", post + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", 400, "POST"},
      {"request line garbage", "GARBAGE\r\n\r\n", 400, ""},
      {"HTTP/2.0 text", "POST /FiscalDrive/List HTTP/2.0\r\nHost: h1\r\n\r\n", 400, ""},
      {"declared body above the limit", post + "Content-Length: 99999999999\r\n\r\n", 413, "POST"},
      {"101 header fields", many_fields + "\r\n", 431, "POST"},
      {"17 KiB header line", post + "X-Big: " + std::string(17 << 10, 'a') + "\r\n\r\n", 431, "POST"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Raw c(s.Port());
    ASSERT_TRUE(c.ok());
    const auto started = Clock::now();
    ASSERT_TRUE(c.Send(tc.request));
    auto a = c.Read(3s);  // at once on an idle machine; room for a loaded test machine
    ASSERT_TRUE(a) << "no answer within 3 s";
    EXPECT_LT(Clock::now() - started, 3s);
    EXPECT_EQ(a->status, tc.status) << a->body;
    EXPECT_EQ(a->Header("connection"), "close");
    EXPECT_EQ(a->Header("content-type"), "application/json; charset=UTF-8");
    EXPECT_TRUE(c.ClosedWithin(3s)) << "the connection stays open";
  }
  const auto lines = RequestLines(log->Text());
  ASSERT_EQ(lines.size(), cases.size()) << log->Text();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(lines[i]["remote_ip"], "127.0.0.1");
    EXPECT_EQ(lines[i]["method"], cases[i].method);
    if (!cases[i].method.empty() && cases[i].status != 431) {
      EXPECT_EQ(lines[i]["host"], "h1");
    }
    EXPECT_EQ(lines[i]["status"], cases[i].status);
    EXPECT_TRUE(lines[i]["error"].get<std::string>().starts_with("code=" + std::to_string(cases[i].status)));
  }
  for (const auto& cmd : drive.Received()) EXPECT_NE(cmd[1], 0x01) << "a refused request reached the drive";
}

// Pipelined requests in one write are each answered once, in order (also past the
// per-connection request limit: what was received is answered before the close); a client
// that half-closes after its requests still gets every answer.
TEST(RestServerLimits, Pipelining) {
  FakeDrive drive;
  drive.Standard();
  CaptureLog log;
  TestService s(drive.Address());
  s.Start();
  std::string all;
  for (int i = 0; i < 150; ++i) {
    all += "POST /FiscalDrive/List HTTP/1.1\r\nHost: x\r\nX-Request-Id: r" + std::to_string(i) + "\r\nContent-Length: 0\r\n\r\n";
  }
  Raw c(s.Port());
  ASSERT_TRUE(c.Send(all));
  ASSERT_EQ(::shutdown(c.fd(), SHUT_WR), 0);
  std::string first;
  for (int i = 0; i < 150; ++i) {
    auto a = c.Read(20s);
    ASSERT_TRUE(a) << "answer " << i;
    EXPECT_EQ(a->status, 200) << a->body;
    if (i == 0) first = a->body;
    EXPECT_EQ(a->body, first);
  }
  EXPECT_TRUE(c.ClosedWithin(3s)) << "more than 150 answers, or no close after the half-close";
  const auto lines = RequestLines(log->Text());
  ASSERT_EQ(lines.size(), 150u);
  for (int i = 0; i < 150; ++i) EXPECT_EQ(lines[i]["id"], "r" + std::to_string(i));
}

// One connection carries up to 100 requests (the 100th answer says "Connection: close"), and
// no answer limits the client's keep-alive: 1,000 requests need 10 connections.
TEST(RestServerLimits, KeepAlive) {
  Router r = PingRouter();
  ServerOptions opt;
  opt.IdleTimeout = 1s;
  Serving s(std::move(r), opt);
  int connections = 0;
  std::unique_ptr<Raw> c;
  int on_this = 0;
  for (int i = 0; i < 1000; ++i) {
    if (!c) {
      c = std::make_unique<Raw>(s.Port());
      ++connections;
      on_this = 0;
    }
    ASSERT_TRUE(c->Send("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto a = c->Read();
    ASSERT_TRUE(a) << "request " << i;
    ASSERT_EQ(a->status, 200);
    EXPECT_FALSE(a->Has("keep-alive"));
    ++on_this;
    if (a->Header("connection") == "close") {
      EXPECT_EQ(on_this, 100);
      c.reset();
    }
  }
  EXPECT_LE(connections, 10);
  // A kept-alive connection that stays idle is closed at the idle deadline.
  Raw idle(s.Port());
  ASSERT_TRUE(idle.Send("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(idle.Read());
  const auto t0 = Clock::now();
  EXPECT_TRUE(idle.ClosedWithin(5s));
  EXPECT_GE(Clock::now() - t0, 900ms);
}

// Connections that trickle a head one byte a second stop no one: another client's List is
// answered throughout, well before the tricklers' head deadline would free the server (it takes
// milliseconds on an idle machine; the bound leaves room for a loaded test machine), and the
// tricklers are closed at their head deadline.
TEST(RestServerLimits, TricklersAreClosedAtTheHeadDeadline) {
  constexpr int kTricklers = 200;
  if (!EnoughDescriptors(3 * kTricklers + 200)) GTEST_SKIP() << "descriptor limit too low";
  FakeDrive drive;
  drive.Standard();
  ServerOptions opt;
  opt.HeadTimeout = 4s;
  TestService s(drive.Address(), opt);
  s.Start();
  std::vector<std::unique_ptr<Raw>> tricklers;
  for (int i = 0; i < kTricklers; ++i) {
    tricklers.push_back(std::make_unique<Raw>(s.Port()));
    ASSERT_TRUE(tricklers.back()->ok());
  }
  const std::string head = "POST /FiscalDrive/List HTTP/1.1\r\nHost: x\r\nX-Slow: " + std::string(100, 'a');
  const auto started = Clock::now();
  std::vector<Clock::time_point> closed_at(kTricklers);
  std::size_t sent = 0;
  auto next_byte = started;
  auto next_list = started;
  int lists = 0;
  while (Clock::now() - started < 7s) {
    if (Clock::now() >= next_byte && sent < head.size()) {
      for (int i = 0; i < kTricklers; ++i) {
        if (closed_at[i] == Clock::time_point{} && !tricklers[i]->Send(head.substr(sent, 1))) closed_at[i] = Clock::now();
      }
      ++sent;
      next_byte += 1s;
    }
    for (int i = 0; i < kTricklers; ++i) {
      if (closed_at[i] != Clock::time_point{}) continue;
      pollfd p{tricklers[i]->fd(), POLLIN, 0};
      if (::poll(&p, 1, 0) == 1) closed_at[i] = Clock::now();
    }
    if (Clock::now() >= next_list) {
      Raw c(s.Port());
      const auto t0 = Clock::now();
      ASSERT_TRUE(c.Send(kList));
      auto a = c.Read(3s);
      ASSERT_TRUE(a) << "List got no answer within 3 s at " << (t0 - started) / 1ms << " ms";
      EXPECT_EQ(a->status, 200);
      EXPECT_LT(Clock::now() - t0, 3s);
      ++lists;
      next_list += 250ms;
    }
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_GE(lists, 10);
  for (int i = 0; i < kTricklers; ++i) {
    ASSERT_NE(closed_at[i], Clock::time_point{}) << "trickler " << i << " still open";
    const auto after = closed_at[i] - started;
    EXPECT_GE(after, 3900ms) << "trickler " << i;
    EXPECT_LT(after, 6500ms) << "trickler " << i;
  }
}

// A refused chunked body of 300 MB and a 200 MB header line: 413 and 431, memory stays where
// it was, and the server stops reading near the limit (the client cannot push the whole).
TEST(RestServerLimits, HugeBodyAndHeadLine) {
  Router r;
  r.Root().POST("/sink", [](Context& c) -> Reply {
    c.OK();
    return {};
  });
  // A smaller limit than the default 4 MiB: the same refusals, and the allocations the test
  // makes itself (also under the address sanitizer's quarantine) stay far below the 10 MB.
  ServerOptions opt;
  opt.PayloadLimit = 256 << 10;
  Serving s(std::move(r), opt);
  const std::string chunk(64 << 10, 'b');
  char hex[32];
  std::snprintf(hex, sizeof hex, "%zx\r\n", chunk.size());
  const std::string chunk_head = hex;
  struct Case {
    std::string name;
    std::string head;
    bool chunked;  // else one endless header line
    int status;
  };
  const std::vector<Case> cases = {
      {"300 MB chunked body", "POST /sink HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", true, 413},
      {"200 MB header line", "POST /sink HTTP/1.1\r\nHost: x\r\nX-Big: ", false, 431},
  };
  auto run = [&](const Case& tc) {
    Raw c(s.Port());
    timeval tv{5, 0};  // a server that neither reads nor closes fails the writer, not the test run
    ::setsockopt(c.fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    std::atomic<std::size_t> pushed{0};
    std::thread writer([&] {
      if (!c.Send(tc.head)) return;
      const std::size_t total = tc.chunked ? 300u << 20 : 200u << 20;
      while (pushed < total) {
        if (tc.chunked && !c.Send(chunk_head)) return;
        if (!c.Send(chunk)) return;
        if (tc.chunked && !c.Send("\r\n")) return;
        pushed += chunk.size();
      }
    });
    auto a = c.Read(10s);
    writer.join();  // ends when the server closes (or when everything went through)
    EXPECT_TRUE(a) << tc.name;
    if (a) {
      EXPECT_EQ(a->status, tc.status) << tc.name;
    }
    return pushed.load();
  };
  // The first round settles the allocator; the rounds after it must not grow the process.
  for (const auto& tc : cases) run(tc);
  const std::size_t before = RSSBytes();
  for (int round = 0; round < 2; ++round) {
    for (const auto& tc : cases) {
      const std::size_t pushed = run(tc);
      EXPECT_LT(pushed, 64u << 20) << tc.name << ": the server read on past the limit";
    }
  }
  const std::size_t after = RSSBytes();
  EXPECT_LT(after, before + (10u << 20)) << "RSS grew from " << before << " to " << after;
}

// A handler that takes long stops neither reading, accepting nor other requests' answers.
TEST(RestServerLimits, SlowHandlerStopsNoOneElse) {
  std::atomic<bool> release{false};
  Router r;
  r.Root().GET("/slow", [&](Context& c) -> Reply {
    for (int i = 0; i < 500 && !release; ++i) std::this_thread::sleep_for(10ms);
    c.OK();
    return {};
  });
  r.Root().GET("/fast", [](Context& c) -> Reply {
    c.OK();
    return {};
  });
  ServerOptions opt;
  opt.IOThreads = 1;
  Serving s(std::move(r), opt);
  Raw slow(s.Port());
  ASSERT_TRUE(slow.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::this_thread::sleep_for(50ms);
  for (int i = 0; i < 3; ++i) {
    Raw fast(s.Port());
    const auto t0 = Clock::now();
    ASSERT_TRUE(fast.Send("GET /fast HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto a = fast.Read(3s);  // well before the slow handler's 5 s
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
    EXPECT_LT(Clock::now() - t0, 3s);
  }
  release = true;
  auto a = slow.Read(5s);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
}

// At the connection limit a new client makes room by closing the connection that has waited
// longest for its client; one closed half-way through its head is in the request log (503,
// with its remote address).
TEST(RestServerLimits, EvictedHalfHeadIsLogged) {
  CaptureLog log;
  Router r = PingRouter();
  ServerOptions opt;
  opt.MaxConnections = 1;
  Serving s(std::move(r), opt);
  Raw half(s.Port());
  ASSERT_TRUE(half.Send("GET /ping HTTP/1.1\r\nHost: x\r\n"));
  std::this_thread::sleep_for(200ms);  // the head has started arriving
  Raw next(s.Port());
  ASSERT_TRUE(next.Send("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto a = next.Read(5s);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  EXPECT_TRUE(half.ClosedWithin(5s));
  std::vector<Json> lines;
  for (int i = 0; i < 100 && lines.size() < 2; ++i) {
    std::this_thread::sleep_for(20ms);
    lines = RequestLines(log->Text());
  }
  ASSERT_EQ(lines.size(), 2u) << log->Text();
  const auto& evicted = lines[0]["status"] == 503 ? lines[0] : lines[1];
  EXPECT_EQ(evicted["status"], 503);
  EXPECT_EQ(evicted["error"], "code=503, message=connection limit reached");
  EXPECT_EQ(evicted["remote_ip"], "127.0.0.1");
}

// Out of descriptors, the accept loop backs off instead of spinning; the waiting connections
// are served once descriptors are free again. (The log line is kept out: the sanitizers' own
// checks of a logging call need a descriptor, which is what is missing here.)
TEST(RestServerLimits, DescriptorExhaustionBacksOff) {
  CaptureLog log(::orvane::common::lib::logger::FatalLevel);
  Router r = PingRouter();
  Serving s(std::move(r), {});
  std::this_thread::sleep_for(100ms);  // serving has started its threads
  // Client sockets are made while descriptors are plenty, connected when they are not.
  constexpr int kClients = 12;
  std::vector<int> fds;
  for (int i = 0; i < kClients; ++i) fds.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  int highest = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) highest = std::max(highest, std::stoi(e.path().filename()));
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(highest + 1);  // no descriptor left for the server
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> holes;  // free numbers below the limit are taken too
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) holes.push_back(fd);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(s.Port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int fd : fds) ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  rusage before{}, after{};
  ::getrusage(RUSAGE_SELF, &before);
  std::this_thread::sleep_for(2500ms);
  ::getrusage(RUSAGE_SELF, &after);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  for (int fd : holes) ::close(fd);
  auto cpu = [](const rusage& u) {
    return std::chrono::seconds(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           std::chrono::microseconds(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
  };
  EXPECT_LT(cpu(after) - cpu(before), 250ms) << "the accept loop spins";
  // Descriptors again: every waiting connection is served.
  for (int fd : fds) {
    const std::string req = "GET /ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    char b[64] = {};
    ASSERT_GT(::recv(fd, b, sizeof b - 1, 0), 0);
    EXPECT_TRUE(std::string_view(b).starts_with("HTTP/1.1 200")) << b;
    ::close(fd);
  }
}

// The API page: "/swagger" redirects to the page itself, and byte ranges are never served.
TEST(RestViewer, RedirectAndNoRanges) {
  TestService s("127.0.0.1:1");
  s.Start();
  Raw c(s.Port());
  ASSERT_TRUE(c.Send("GET /swagger HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto a = c.Read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 301);
  EXPECT_EQ(a->Header("location"), "/swagger/index.html");

  ASSERT_TRUE(c.Send("GET /swagger/doc.json HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto whole = c.Read();
  ASSERT_TRUE(whole);
  ASSERT_EQ(whole->status, 200);
  std::string ranges = "bytes=0-0";
  for (int i = 1; i < 200; ++i) ranges += "," + std::to_string(i) + "-";
  ASSERT_TRUE(c.Send("GET /swagger/doc.json HTTP/1.1\r\nHost: x\r\nRange: " + ranges + "\r\n\r\n"));
  auto ranged = c.Read();
  ASSERT_TRUE(ranged);
  EXPECT_EQ(ranged->status, 200);
  EXPECT_FALSE(ranged->Has("content-range"));
  EXPECT_EQ(ranged->body, whole->body);
}

// ---- TLS ----

namespace tm = ::quorvel::tlsmanager;

// A TLS directory with a root, a server certificate and one client bundle ("good.crt/.key").
struct TLSFiles {
  std::string dir;
  std::unique_ptr<tm::TLSManager> m;
  TLSFiles() : dir(::orvane::common::lib::testenv::ScratchDir("rest-tls")) {
    ::quorvel::tlsmanager::testing::MakeAuthority(dir + "/tls", "Test Root");
    m = tm::NewTLSManager(dir + "/tls").value();
    auto ca = m->LoadRootCertKey().value();
    auto key = tm::GenerateKey().value();
    auto t = tm::GetCertTemplate("pos", "Quorvel", 1).value();
    t.KeyUsage = tm::kKeyUsageDigitalSignature;
    t.ExtKeyUsage = {tm::ExtKeyUsage::ClientAuth};
    auto cert = tm::CreateCert(t, ca.Cert, key.get(), ca.Key.get()).value();
    std::ofstream(dir + "/good.crt") << cert.PEM;
    std::ofstream(dir + "/good.key") << tm::EncodeKeyPEM(key.get()).value();
  }
};

// A TLS client connection with our client certificate, TLS 1.2 at most when `ciphers` is set.
struct TLSClient {
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  std::unique_ptr<Raw> tcp;
  TLSClient(const TLSFiles& f, int port, const std::string& tls12_ciphers = "") {
    ctx = NewContext(f);
    if (!tls12_ciphers.empty()) {
      SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
      SSL_CTX_set_cipher_list(ctx, tls12_ciphers.c_str());
    }
    Connect(port);
  }
  // A connection on a context shared with others (which must outlive it).
  TLSClient(SSL_CTX* shared, int port) {
    SSL_CTX_up_ref(shared);
    ctx = shared;
    Connect(port);
  }
  static SSL_CTX* NewContext(const TLSFiles& f) {
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    SSL_CTX_use_certificate_file(c, (f.dir + "/good.crt").c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(c, (f.dir + "/good.key").c_str(), SSL_FILETYPE_PEM);
    return c;
  }
  void Connect(int port) {
    tcp = std::make_unique<Raw>(port);
    ssl = SSL_new(ctx);
    SSL_set_fd(ssl, tcp->fd());
  }
  ~TLSClient() {
    SSL_free(ssl);
    SSL_CTX_free(ctx);
  }
  bool Handshake() {
    timeval tv{5, 0};
    ::setsockopt(tcp->fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const bool ok = SSL_connect(ssl) == 1;
    ERR_clear_error();
    return ok;
  }
  // One request and its whole answer's status line ("" on failure).
  std::string StatusLine(const std::string& request) {
    if (SSL_write(ssl, request.data(), static_cast<int>(request.size())) <= 0) return {};
    std::string got;
    char b[4096];
    while (got.find("\r\n") == std::string::npos) {
      const int n = SSL_read(ssl, b, sizeof b);
      if (n <= 0) return {};
      got.append(b, static_cast<std::size_t>(n));
    }
    return got.substr(0, got.find("\r\n"));
  }
};

// TLS 1.2 offers only ECDHE with AEAD suites: static RSA and CBC suites are refused. TLS 1.3
// is offered; a silent connection is closed at the handshake deadline.
TEST(RestServerLimits, TLS12Suites) {
  TLSFiles f;
  ServerOptions opt;
  opt.TLSHandshakeTimeout = 1s;
  TestService s("127.0.0.1:1", opt);
  ASSERT_TRUE(s.server().UseTLS(f.m->GetServerX509KeyPair().value(), f.m->GetRootCertPEM().value()).has_value());
  s.Start();
  // A connection that never says hello is closed at the handshake deadline.
  Raw silent(s.Port());
  const auto t0 = Clock::now();
  EXPECT_TRUE(silent.ClosedWithin(5s));
  EXPECT_GE(Clock::now() - t0, 900ms);
  struct Case {
    std::string ciphers;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"ECDHE-RSA-AES128-GCM-SHA256", true},
      {"ECDHE-RSA-AES256-GCM-SHA384", true},
      {"ECDHE-RSA-CHACHA20-POLY1305", true},
      {"AES128-GCM-SHA256", false},     // static RSA key exchange
      {"AES256-SHA", false},            // static RSA, CBC
      {"ECDHE-RSA-AES128-SHA", false},  // CBC with SHA-1
      {"ECDHE-RSA-AES256-SHA384", false},
      {"DHE-RSA-AES128-GCM-SHA256", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.ciphers);
    TLSClient c(f, s.Port(), tc.ciphers);
    EXPECT_EQ(c.Handshake(), tc.ok);
  }
  TLSClient tls13(f, s.Port());
  ASSERT_TRUE(tls13.Handshake());
  EXPECT_STREQ(SSL_get_version(tls13.ssl), "TLSv1.3");
}

// 300 idle kept-alive TLS connections and 300 TCP connections that never say hello: a client
// with a valid certificate is still served at once, not after the silent ones time out.
TEST(RestServerLimits, IdleAndSilentTLSConnections) {
  constexpr int kIdle = 300, kSilent = 300;
  if (!EnoughDescriptors(2 * (kIdle + kSilent) + 200)) GTEST_SKIP() << "descriptor limit too low";
  TLSFiles f;
  TestService s("127.0.0.1:1");
  ASSERT_TRUE(s.server().UseTLS(f.m->GetServerX509KeyPair().value(), f.m->GetRootCertPEM().value()).has_value());
  s.Start();
  const std::string ping = "GET /swagger/ HTTP/1.1\r\nHost: x\r\n\r\n";
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> shared(TLSClient::NewContext(f), SSL_CTX_free);
  std::vector<std::unique_ptr<TLSClient>> idle;
  for (int i = 0; i < kIdle; ++i) {
    auto c = std::make_unique<TLSClient>(shared.get(), s.Port());
    ASSERT_TRUE(c->Handshake()) << "idle " << i;
    ASSERT_TRUE(c->StatusLine(ping).starts_with("HTTP/1.1 301")) << "idle " << i;
    idle.push_back(std::move(c));
  }
  std::vector<std::unique_ptr<Raw>> silent;
  for (int i = 0; i < kSilent; ++i) {
    silent.push_back(std::make_unique<Raw>(s.Port()));
    ASSERT_TRUE(silent.back()->ok());
  }
  std::this_thread::sleep_for(1s);  // the silent ones are open (accepted, or waiting to be)
  // Every good client is served at once, the first one included (it waits behind the silent
  // connections still queued for accepting, each of which makes room for itself first). It
  // takes well under a second on an idle machine; the bound only has to stay far below the
  // 10 s handshake deadline the silent connections hold, so that a client queued behind them
  // shows, while a loaded test machine does not.
  for (int round = 0; round < 3; ++round) {
    const auto t0 = Clock::now();
    TLSClient good(f, s.Port());
    ASSERT_TRUE(good.Handshake()) << "round " << round;
    EXPECT_TRUE(good.StatusLine(ping).starts_with("HTTP/1.1 301"));
    EXPECT_LT(Clock::now() - t0, 4s) << "round " << round;
  }
}

}  // namespace
}  // namespace quorvel::rest
