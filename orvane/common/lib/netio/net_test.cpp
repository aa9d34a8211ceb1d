/*
 * Runs the socket functions against real kernel sockets on loopback and in a temporary directory,
 * checking exact error texts as well as connections. Each test plays both ends on one thread: it
 * listens, dials, then accepts, which works because the kernel completes a connect into the
 * backlog before anyone accepts. Descriptors are closed by hand.
 */
#include "orvane/common/lib/netio/net.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace orvane::common::lib::netio {
namespace {

// A failed getsockopt counts as false, the same as the option being off.
bool NoDelay(int fd) {
  int on = 0;
  socklen_t len = sizeof on;
  return ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len) == 0 && on != 0;
}

TEST(NetioTCP, ListenAddresses) {
  auto bad = ListenTCP("nowhere");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "listen tcp nowhere: missing port in address");
  const int any = ListenTCP(":0").value();  // every interface
  const std::string addr = LocalAddr(any);
  // rfind from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(addr.rfind("[::]:", 0), 0u) << addr;
  // The last colon, since the IPv6 host holds colons itself: "[::]:4388" gives "4388".
  const std::string port = addr.substr(addr.rfind(':') + 1);
  const int c = DialTCP("127.0.0.1:" + port, std::chrono::seconds(5)).value();  // IPv4 reaches it too
  const int a = AcceptTCP(any).value();
  // The IPv6 listener sees this peer as an IPv4-mapped address, so the texts match only if it is
  // printed as plain IPv4.
  EXPECT_EQ(RemoteAddr(a), LocalAddr(c));
  EXPECT_TRUE(NoDelay(c));
  EXPECT_TRUE(NoDelay(a));
  // The listener must be closed before the next dial, which expects a refusal on the same port.
  for (int fd : {a, c, any}) ::close(fd);
  auto refused = DialTCP("127.0.0.1:" + port, std::chrono::seconds(5));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "dial tcp 127.0.0.1:" + port + ": Connection refused");
}

TEST(NetioTCP, DialFailuresAreNetworkKinds) {
  const int l = ListenTCP("127.0.0.1:0").value();
  // Read while the socket is open; once it closes, nothing listens on that port.
  const std::string closed = LocalAddr(l);
  ::close(l);
  struct Case {
    std::string address;
    std::string text;
    int err;
  } cases[] = {
      {"nowhere", "dial tcp nowhere: missing port in address", EINVAL},
      {closed, "dial tcp " + closed + ": Connection refused", ECONNREFUSED},
  };
  for (const auto& c : cases) {
    auto r = DialTCP(c.address, std::chrono::seconds(5));
    ASSERT_FALSE(r) << c.address;
    EXPECT_EQ(r.error().Text(), c.text);
    std::shared_ptr<const IOError> io;
    ASSERT_TRUE(errors::As(r.error(), io)) << c.address;
    EXPECT_EQ(io->Errno(), c.err);
    EXPECT_FALSE(io->Timeout());
  }
}

TEST(NetioUnix, DialAndStream) {
  std::string dir = ::testing::TempDir() + "netio_XXXXXX";
  // mkdtemp replaces the X's in place, so `dir` then holds the real name.
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  const std::string path = dir + "/sock";
  auto missing = DialUnix(path, std::chrono::seconds(1));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "dial unix " + path + ": No such file or directory");
  EXPECT_FALSE(DialUnix("", std::chrono::seconds(1)));
  // 200 bytes exceed what sun_path can hold.
  EXPECT_FALSE(DialUnix(std::string(200, 'x'), std::chrono::seconds(1)));

  const int l = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The zeroed struct supplies the terminator that this copy leaves out.
  std::memcpy(a.sun_path, path.data(), path.size());
  ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(l, 1), 0);
  const int c = DialUnix(path, std::chrono::seconds(1)).value();
  const int s = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(s, 0);
  FdStream out(c), in(s);
  // With deadlines, a lost byte fails the test instead of hanging it.
  out.SetDeadline(FdStream::Clock::now() + std::chrono::seconds(10));
  in.SetDeadline(FdStream::Clock::now() + std::chrono::seconds(10));
  const std::uint8_t sent[] = {1, 2, 3};
  ASSERT_TRUE(out.Write(sent).second.IsNil());
  std::uint8_t got[3] = {};
  ASSERT_TRUE(codec::ReadFull(in, got).second.IsNil());
  EXPECT_EQ(std::memcmp(got, sent, sizeof sent), 0);
  for (int fd : {c, s, l}) ::close(fd);
  ::unlink(path.c_str());
  ::rmdir(dir.c_str());
}

}  // namespace
}  // namespace orvane::common::lib::netio
