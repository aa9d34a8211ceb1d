/*
 * Runs real servers on loopback ports and checks them from the client's side. httplib sends the
 * ordinary requests, while raw sockets send those that are malformed, slow or silent. Most tests
 * add their routes first and then move the server into a Running, which calls Serve on a second
 * thread and ends it on destruction. The shutdown test drives its own thread, because it has to
 * stop the server halfway through.
 */
#include "orvane/common/lib/httpserver/httpserver.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "orvane/common/lib/netio/net.h"

namespace orvane::common::lib::httpserver {
namespace {

using namespace std::chrono_literals;
namespace netio = ::orvane::common::lib::netio;

// A server serving on a thread of its own until the test ends.
struct Running {
  std::unique_ptr<Server> s;
  std::thread t;
  // The thread starts in the body, once s is set. Its lambda captures this, so a Running has to
  // stay at the address where it was built.
  explicit Running(std::unique_ptr<Server> server) : s(std::move(server)) {
    t = std::thread([this] { EXPECT_TRUE(s->Serve().IsNil()); });
  }
  ~Running() {
    // Shutdown has to come before the join, because the thread ends only when Serve returns.
    s->Shutdown();
    t.join();
  }
  httplib::Client Client() const {
    const auto addr = s->Addr();
    const auto colon = addr.rfind(':');
    httplib::Client c(addr.substr(0, colon), std::stoi(addr.substr(colon + 1)));
    c.set_read_timeout(5, 0);
    c.set_connection_timeout(5, 0);
    return c;
  }
};

std::unique_ptr<Server> Make(Options o = {}) {
  // Port 0 lets the system choose a free port, so tests running at the same time do not clash;
  // clients learn it from Addr.
  auto s = Server::Listen("127.0.0.1:0", o);
  EXPECT_TRUE(s) << s.error().Text();
  return std::move(*s);
}

// Reads until the peer closes or 5 s pass; what was read.
std::string ReadAll(int fd, bool* closed = nullptr) {
  // SO_RCVTIMEO bounds each read by itself, so the 5 s start again after every piece that arrives.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) {
      if (closed != nullptr) *closed = n == 0;  // else the 5 s ran out (or the read failed)
      break;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

TEST(HttpServerRoutes, MethodsPathsAndRequestFields) {
  auto s = Make();
  s->Handle("GET", "/a", [](const Request&) { return Response::Text(200, "text/plain", "get a"); });
  // The handler puts the fields it saw into its answer, so one comparison of the body checks them
  // together. It asks for "x-THING" while the client sends "X-Thing", which shows that case is
  // ignored.
  s->Handle("POST", "/echo", [](const Request& r) {
    return Response{201,
                    {{"Content-Type", "text/plain"}, {"X-Seen", r.Header("x-THING")}},
                    r.Method + " " + r.Path + " " + r.Target + " " + r.Header("content-type") + " " + r.Body + " " +
                        (r.RemoteAddr.starts_with("127.0.0.1:") ? "local" : r.RemoteAddr)};
  });
  Running run(std::move(s));
  auto c = run.Client();

  auto get = c.Get("/a?x=1");
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 200);
  EXPECT_EQ(get->body, "get a");
  EXPECT_EQ(get->get_header_value("Connection"), "close");

  auto head = c.Head("/a");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  // 5 is the length of "get a": HEAD reports the size of the GET body without sending it.
  EXPECT_EQ(head->get_header_value("Content-Length"), "5");
  EXPECT_EQ(head->body, "");

  auto echo = c.Post("/echo?q", httplib::Headers{{"X-Thing", "t"}}, "body", "application/json");
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->status, 201);
  EXPECT_EQ(echo->body, "POST /echo /echo?q application/json body local");
  EXPECT_EQ(echo->get_header_value("X-Seen"), "t");

  // An empty allow stands for an answer without that header, which httplib reads as "". "/a/" is a
  // 404 because paths match exactly, and "/a" allows HEAD although only GET was added.
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* allow;
  } cases[] = {
      {"POST", "/a", 405, "GET, HEAD"},
      {"GET", "/echo", 405, "POST"},
      {"GET", "/none", 404, ""},
      {"GET", "/a/", 404, ""},
  };
  for (const auto& k : cases) {
    auto r = std::string(k.method) == "GET" ? c.Get(k.path) : c.Post(k.path, "x", "text/plain");
    ASSERT_TRUE(r) << k.path;
    EXPECT_EQ(r->status, k.status) << k.method << " " << k.path;
    EXPECT_EQ(r->get_header_value("Allow"), k.allow) << k.method << " " << k.path;
    if (k.status == 404) {
      EXPECT_EQ(r->body, "404 page not found\n");
    }
  }
}

// Sends `request` raw and returns the answer's status line.
std::string StatusLine(const std::string& addr, const std::string& request) {
  auto fd = netio::DialTCP(addr, 5s);
  EXPECT_TRUE(fd.has_value());
  if (!fd) return "";
  EXPECT_EQ(::write(*fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  // Reading up to the close gives the whole answer, since the server closes each connection after
  // answering.
  const std::string answer = ReadAll(*fd);
  ::close(*fd);
  return answer.substr(0, answer.find("\r\n"));
}

// A route of any method takes every method its path has no route for, unknown tokens too;
// the other paths keep their 405.
TEST(HttpServerRoutes, AnyMethodRoute) {
  auto s = Make();
  s->Handle(std::string(kAnyMethod), "/any", [](const Request& r) { return Response::Text(202, "text/plain", r.Method); });
  s->Handle("POST", "/any", [](const Request&) { return Response::Text(201, "text/plain", "own"); });
  s->Handle("GET", "/get", [](const Request&) { return Response::Text(200, "text/plain", "get"); });
  Running run(std::move(s));
  const std::string addr = run.s->Addr();
  // GET and HEAD belong here too: "/any" has no GET route, so both fall through to kAnyMethod.
  for (const char* method : {"GET", "HEAD", "PUT", "DELETE", "OPTIONS", "TRACE", "PROPFIND", "FOO"}) {
    EXPECT_EQ(StatusLine(addr, std::string(method) + " /any?x HTTP/1.1\r\nHost: h\r\n\r\n"), "HTTP/1.1 202 Accepted")
        << method;
  }
  // A path's own POST route wins over kAnyMethod, hence 201 and not 202.
  EXPECT_EQ(StatusLine(addr, "POST /any HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n"), "HTTP/1.1 201 Created");
  EXPECT_EQ(StatusLine(addr, "FOO /get HTTP/1.1\r\nHost: h\r\n\r\n"), "HTTP/1.1 405 Method Not Allowed");
  EXPECT_EQ(StatusLine(addr, "FOO /none HTTP/1.1\r\nHost: h\r\n\r\n"), "HTTP/1.1 404 Not Found");
}

TEST(HttpServerLimits, OversizedRequestsAreRefused) {
  Options o;
  o.MaxBodyBytes = 16;
  o.MaxHeadBytes = 512;
  auto s = Make(o);
  s->Handle("POST", "/p", [](const Request& r) { return Response::Text(200, "text/plain", r.Body); });
  Running run(std::move(s));
  auto c = run.Client();
  // 16 bytes is exactly MaxBodyBytes and still accepted; the 17 below are the smallest body
  // refused.
  auto ok = c.Post("/p", std::string(16, 'a'), "text/plain");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, std::string(16, 'a'));
  auto big = c.Post("/p", std::string(17, 'a'), "text/plain");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 413);
  // The 600-byte value alone takes the head past its 512 bytes, while the body stays within
  // bounds.
  auto head = c.Post("/p", httplib::Headers{{"X-Long", std::string(600, 'h')}}, "a", "text/plain");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 431);

  auto fd = netio::DialTCP(run.s->Addr(), 5s);
  ASSERT_TRUE(fd);
  // Sent over a raw socket because httplib works out Content-Length itself and would not send
  // "1x".
  const std::string bad = "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 1x\r\n\r\n";
  ASSERT_EQ(::write(*fd, bad.data(), bad.size()), static_cast<ssize_t>(bad.size()));
  EXPECT_TRUE(ReadAll(*fd).starts_with("HTTP/1.1 400 ")) << "malformed framing";
  ::close(*fd);
}

// A silent client is dropped at the deadline, and with the one connection slot taken the next
// client is served once that happened.
TEST(HttpServerLimits, SilentClientEndsAtDeadlineAndFreesItsSlot) {
  Options o;
  o.Deadline = 200ms;
  o.MaxConnections = 1;
  auto s = Make(o);
  s->Handle("GET", "/a", [](const Request&) { return Response::Text(200, "text/plain", "a"); });
  Running run(std::move(s));
  // Connects before the second client to take the only slot. The 200 below then shows that the
  // slot was given back within that client's 5 s.
  auto silent = netio::DialTCP(run.s->Addr(), 5s);
  ASSERT_TRUE(silent);
  auto c = run.Client();
  auto r = c.Get("/a");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(ReadAll(*silent), "") << "closed without an answer";
  ::close(*silent);
}

// With workers, handlers run side by side: two calls meet inside their handlers.
TEST(HttpServerWorkers, HandlersRunConcurrently) {
  Options o;
  o.Workers = 2;
  auto s = Make(o);
  // Declared before run, so these outlive the server: the handler holds them by reference and may
  // run until run is destroyed.
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  s->Handle("GET", "/meet", [&](const Request&) {
    std::unique_lock l(mu);
    ++inside;
    cv.notify_all();
    // The first call waits here until the second raises inside to 2 and wakes it. With a single
    // handler thread the second could not enter while the first waits, so the two would never
    // meet.
    const bool met = cv.wait_for(l, 5s, [&] { return inside == 2; });
    return Response::Text(200, "text/plain", met ? "met" : "alone");
  });
  Running run(std::move(s));
  // Each thread writes only its own slot, and the slots are read after the joins, so no lock is
  // needed.
  std::string bodies[2];
  std::thread ts[2];
  for (int i = 0; i < 2; ++i) {
    ts[i] = std::thread([&, i] {
      auto c = run.Client();
      if (auto r = c.Get("/meet")) bodies[i] = r->body;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(bodies[0], "met");
  EXPECT_EQ(bodies[1], "met");
}

// Reading the request has one deadline in all, not one a step: a client that waits before its
// first byte and then trickles is closed at the deadline counted from accepting.
TEST(HttpServerLimits, OneDeadlineForTheWholeRequest) {
  Options o;
  o.Deadline = 2s;
  auto s = Make(o);
  s->Handle("POST", "/p", [](const Request&) { return Response::Text(200, "text/plain", "p"); });
  Running run(std::move(s));
  auto fd = netio::DialTCP(run.s->Addr(), 5s);
  ASSERT_TRUE(fd);
  const auto t0 = std::chrono::steady_clock::now();
  // Uses up 1.5 s of the 2 s, leaving time for about five bytes at 100 ms each before the
  // deadline.
  std::this_thread::sleep_for(1500ms);
  const std::string head = "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n";
  bool closed = false;
  // The head is 50 bytes, so with the body there are 150 to send, which at 100 ms each would take
  // 15 s.
  for (std::size_t i = 0; i < head.size() + 100 && !closed; ++i) {
    const char c = i < head.size() ? head[i] : 'b';
    // Sending to a closed connection can raise SIGPIPE and end the process; MSG_NOSIGNAL makes it
    // a failed send instead.
    closed = ::send(*fd, &c, 1, MSG_NOSIGNAL) != 1;
    pollfd p{*fd, POLLIN, 0};
    // The poll both paces the bytes and notices the end: a close by the server makes the socket
    // readable, so poll returns 1 before the 100 ms are over.
    if (::poll(&p, 1, 100) == 1) closed = true;
  }
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_TRUE(closed);
  EXPECT_EQ(ReadAll(*fd), "") << "closed without an answer";
  // The server's count starts at accepting, which may be slightly before t0, so the lower bound is
  // a little under 2 s.
  EXPECT_GE(took, 1900ms);
  // Deadlines of each step, renewed by every byte, would keep it open to the end (15 s).
  EXPECT_LT(took, 6s) << "each step of the read got a deadline of its own";
  ::close(*fd);
}

// Shutdown lets the request in progress be answered and closes the connections that wait for
// their request; then Serve returns.
TEST(HttpServerShutdown, AnswersTheRequestInProgress) {
  Options o;
  // A worker keeps the slow handler off the I/O thread, which has to stay free to close the idle
  // connection meanwhile.
  o.Workers = 1;
  auto s = Make(o);
  // Shared between the test and the handler's thread, hence atomic: inside says the request has
  // reached its handler, release lets it finish.
  std::atomic<bool> inside{false}, release{false};
  s->Handle("GET", "/slow", [&](const Request&) {
    inside = true;
    // At most 500 waits of 10 ms, about 5 s, so the handler ends even if the test fails before
    // setting release.
    for (int i = 0; i < 500 && !release; ++i) std::this_thread::sleep_for(10ms);
    return Response::Text(200, "text/plain", "done");
  });
  std::thread serving([&] { EXPECT_TRUE(s->Serve().IsNil()); });
  auto idle = netio::DialTCP(s->Addr(), 5s);
  ASSERT_TRUE(idle);
  auto busy = netio::DialTCP(s->Addr(), 5s);
  ASSERT_TRUE(busy);
  const std::string req = "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::write(*busy, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  for (int i = 0; i < 500 && !inside; ++i) std::this_thread::sleep_for(10ms);
  // Shutdown may only follow once the handler runs; before that, the busy connection could still
  // count as waiting and be closed unanswered.
  ASSERT_TRUE(inside);
  s->Shutdown();
  bool closed = false;
  // Checked before release is set, so the idle connection has to close while the other request is
  // still in progress.
  EXPECT_EQ(ReadAll(*idle, &closed), "");
  EXPECT_TRUE(closed) << "the waiting connection is closed";
  release = true;
  const std::string answer = ReadAll(*busy);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\ndone")) << answer;
  ::close(*idle);
  ::close(*busy);
  serving.join();
}

}  // namespace
}  // namespace orvane::common::lib::httpserver
