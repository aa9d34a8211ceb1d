/*
 * Checks the address list handler at three depths: query parsing alone, the handler called
 * directly with built requests, and the mounted handler asked over a real TCP connection. The
 * direct test runs its steps in order on one list, so each answer also shows what the earlier
 * steps left behind. The socket test starts from a filled list, sends it requests that must change
 * nothing, and then reads the list back.
 */
#include "orvane/gw/api/api.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "orvane/common/lib/netio/net.h"

namespace orvane::gw::api {
namespace {

// An absent parameter and an empty one must stay apart: "ip=&ip=b" gives "", while "op=add" alone
// gives nullopt. Escapes are hex bytes, so "%31%30" reads as "10" and "i%70" as "ip".
TEST(GwApiQuery, FirstValueDecoded) {
  struct Case {
    std::string target, name;
    std::optional<std::string> want;
  } cases[] = {
      {"/block?op=add&ip=10.0.0.5", "ip", "10.0.0.5"},
      {"/block?ip=a&ip=b", "ip", "a"},
      {"/block?ip=&ip=b", "ip", ""},
      {"/block?op=add", "ip", std::nullopt},
      {"/block", "op", std::nullopt},
      {"/block?ip=%31%30.0.0.1", "ip", "10.0.0.1"},
      {"/block?ip=a+b", "ip", "a b"},
      {"/block?ip=%zz&ip=c", "ip", "c"},      // a bad escape drops its pair
      {"/block?ip=x;y&ip=d", "ip", "d"},      // so does a semicolon
      {"/block?i%70=e", "ip", "e"},           // names are decoded too
      {"/block?ip=%4", "ip", std::nullopt},  // cut short
  };
  for (const auto& c : cases) EXPECT_EQ(QueryValue(c.target, c.name), c.want) << c.target;
}

TEST(GwApiServe, FormsAndAnswers) {
  std::shared_mutex lock;
  IPList list;
  const Api a{&lock, &list};
  auto get = [&](const std::string& method, const std::string& target) {
    httpserver::Request r;
    r.Method = method;
    r.Target = target;
    r.Path = target.substr(0, target.find('?'));
    return a.ServeHTTP(r);
  };
  // Order matters: the refused PUT, del and remove follow the first add, and the repeated add
  // answering one line shows that the entry survived them.
  struct Step {
    std::string method, target;
    int status;
    std::string body;
  } steps[] = {
      {"GET", "/block?op=list", 200, ""},
      {"GET", "/block?op=add&ip=1.2.3.4", 200, "1.2.3.4\n"},
      {"HEAD", "/block?op=list", 404, "not found"},
      {"PUT", "/block?op=clear", 404, "not found"},
      {"GET", "/block?op=del", 404, "not found"},
      {"GET", "/block?op=remove&ip=1.2.3.4", 404, "not found"},
      {"GET", "/block?op=add&ip=1.2.3.4", 200, "1.2.3.4\n"},  // a set: no second entry
      {"GET", "/block?op=del&ip=1.2.3.4", 200, ""},
      {"GET", "/block?op=del&ip=1.2.3.4", 200, ""},
      {"GET", "/block?op=add&ip=::1", 200, "::1\n"},
      {"GET", "/block?op=clear", 200, ""},
  };
  for (const auto& s : steps) {
    const auto r = get(s.method, s.target);
    EXPECT_EQ(r.Status, s.status) << s.method << " " << s.target;
    EXPECT_EQ(r.Body, s.body) << s.method << " " << s.target;
    // Stops the test on a mismatch, since the next line indexes the first header.
    ASSERT_EQ(r.Headers.size(), 1u);
    EXPECT_EQ(r.Headers[0], (std::pair<std::string, std::string>{"Content-Type", "text/plain"}));
  }
}

// Served as the gateway mounts it: any method but GET, also one the server knows no route of
// its own for, is answered 404 "not found" in plain text, and changes nothing.
TEST(GwApiServe, EveryOtherMethodIsNotFound) {
  using namespace std::chrono_literals;
  std::shared_mutex lock;
  // Filled beforehand, so that a "clear" let through by mistake would show.
  IPList list{"10.0.0.5"};
  auto server = httpserver::Server::Listen("127.0.0.1:0");
  ASSERT_TRUE(server.has_value()) << server.error().Text();
  Mount(**server, "/block", Api{&lock, &list});
  // From here to the join only EXPECT is used: an ASSERT would return with the thread still
  // joinable, and its destructor would end the process.
  std::thread serving([&] { EXPECT_TRUE((*server)->Serve().IsNil()); });
  const std::string addr = (*server)->Addr();
  auto ask = [&](const std::string& method, const std::string& target) {
    auto fd = ::orvane::common::lib::netio::DialTCP(addr, 5s);
    EXPECT_TRUE(fd.has_value());
    if (!fd) return std::string();
    // The zero length tells the server that no body follows, for POST and PUT too.
    const std::string req = method + " " + target + " HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n";
    EXPECT_EQ(::write(*fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
    timeval tv{5, 0};
    ::setsockopt(*fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string out;
    char buf[4096];
    // Reads until the server closes; an error or 5 s without bytes also ends the loop, and what
    // came so far is returned.
    for (ssize_t n; (n = ::read(*fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(*fd);
    return out;
  };
  for (const char* method : {"POST", "PUT", "PATCH", "DELETE", "OPTIONS", "TRACE", "PROPFIND", "FOO"}) {
    for (const char* target : {"/block?op=list", "/block?op=clear"}) {
      const std::string a = ask(method, target);
      EXPECT_TRUE(a.starts_with("HTTP/1.1 404 Not Found\r\n")) << method << " " << target << "\n" << a;
      EXPECT_NE(a.find("\r\nContent-Type: text/plain\r\n"), std::string::npos) << a;
      EXPECT_TRUE(a.ends_with("\r\n\r\nnot found")) << a;
    }
  }
  // Only the status line is checked, because an answer to HEAD carries no body.
  const std::string head = ask("HEAD", "/block?op=list");
  EXPECT_TRUE(head.starts_with("HTTP/1.1 404 Not Found\r\n")) << head;
  EXPECT_TRUE(ask("GET", "/block?op=list").ends_with("\r\n\r\n10.0.0.5\n"));
  EXPECT_EQ(list, IPList{"10.0.0.5"});
  (*server)->Shutdown();
  serving.join();
}

}  // namespace
}  // namespace orvane::gw::api
