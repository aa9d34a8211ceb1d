/*
 * Turns "host:port" texts and socket paths into listening or connected descriptors, and
 * descriptors back into address texts. Listening and dialling over TCP both split the text,
 * resolve it and try the resolved addresses in order until one works; if none does, the error of
 * the last attempt is reported. Descriptors of failed attempts are closed here, and the one
 * returned belongs to the caller. Nothing is kept between calls.
 */
#include "orvane/common/lib/netio/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "orvane/common/lib/format/format.h"

namespace orvane::common::lib::netio {
namespace {

// Turns off the gathering of small writes. The result is ignored, so a failure here does not cost
// the connection.
void SetNoDelay(int fd) {
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

std::string AddrText(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(a->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
      ::inet_ntop(AF_INET, &a->sin6_addr.s6_addr[12], host, sizeof host);
      return std::string(host) + ":" + std::to_string(ntohs(a->sin6_port));
    }
    ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    return std::string("[") + host + "]:" + std::to_string(ntohs(a->sin6_port));
  }
  return {};
}

using Clock = std::chrono::steady_clock;

// Connects one resolved address before the deadline: the socket, or -1 with errno set.
int DialOne(const addrinfo* ai, Clock::time_point deadline) {
  // Non-blocking, so that connect returns at once and the poll below can bound the wait.
  const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
  if (fd < 0) return -1;
  int err = 0;
  if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
    err = errno;
    // An interrupted connect goes on in the background like one in progress, so both are waited
    // for and connect is not called again.
    while (err == EINPROGRESS || err == EINTR) {
      // Rounded up: with 0.3 ms left the poll waits 1 ms, where rounding down to 0 would give up
      // early.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        err = ETIMEDOUT;
        break;
      }
      pollfd p{fd, POLLOUT, 0};
      const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1 << 30)));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        err = errno;
        break;
      }
      if (n == 0) continue;  // the deadline is checked again above
      // Poll only tells that the attempt has ended. SO_ERROR holds its outcome and overwrites
      // `err`: 0 when connected, else the reason.
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      break;
    }
  }
  if (err != 0) {
    ::close(fd);
    // Set after the close, which may change errno; `DialTCP` reads it from there.
    errno = err;
    return -1;
  }
  // Back to blocking mode; the stream does its own waiting under deadlines.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  SetNoDelay(fd);
  return fd;
}

errors::Error DialFailure(std::string_view address, std::string_view why, int err, bool timeout) {
  auto info = std::make_shared<errors::ErrorInfo>();
  info->Reason = std::make_shared<DialError>(format::Sprintf("dial tcp %v: %v", address, why), err, timeout);
  return errors::Error(std::move(info));
}

}  // namespace

bool SplitHostPort(std::string_view address, std::string& host, std::string& port) {
  // The last colon separates the port, so "[::1]:80" gives "::1" and "80", and ":80" gives an
  // empty host. False means no colon or an empty port; in the second case `host` has already been
  // written.
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return false;
  host = std::string(address.substr(0, colon));
  port = std::string(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return !port.empty();
}

errors::Result<int> ListenTCP(std::string_view address) {
  std::string host, port;
  if (!SplitHostPort(address, host, port)) return errors::Errorf("listen tcp %v: missing port in address", address);
  addrinfo hints{};
  // Without a host, one IPv6 wildcard socket serves both families, which is why IPV6_V6ONLY is
  // switched off below before the bind.
  hints.ai_family = host.empty() ? AF_INET6 : AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* list = nullptr;
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &list);
  if (rc != 0 && host.empty()) {  // no IPv6 on this host: every IPv4 interface
    hints.ai_family = AF_INET;
    rc = ::getaddrinfo(nullptr, port.c_str(), &hints, &list);
  }
  if (rc != 0) return errors::Errorf("listen tcp %v: %v", address, ::gai_strerror(rc));
  int err = EADDRNOTAVAIL;
  int fd = -1;
  for (const addrinfo* ai = list; ai && fd < 0; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      err = errno;
      continue;
    }
    const int on = 1, off = 0;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (ai->ai_family == AF_INET6 && host.empty()) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
      err = errno;
      ::close(fd);
      // Back to -1, since the loop goes on to the next address only while `fd` is negative.
      fd = -1;
    }
  }
  ::freeaddrinfo(list);
  if (fd < 0) return errors::Errorf("listen tcp %v: %v", address, std::strerror(err));
  return fd;
}

errors::Result<int> AcceptTCP(int listener) {
  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      SetNoDelay(fd);
      return fd;
    }
    // ECONNABORTED means that the peer gave up while still queued. The listener itself is fine, so
    // this is not handed to the caller as a failure.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    return errors::Errorf("accept: %v", std::strerror(errno));
  }
}

errors::Result<int> DialTCP(std::string_view address, std::chrono::milliseconds timeout,
                            std::chrono::seconds keepAlive) {
  // Taken before the lookup and shared by all addresses: with a timeout of 3 s, a lookup and first
  // attempt that use 2 s leave 1 s for the rest.
  const auto deadline = Clock::now() + timeout;
  std::string host, port;
  if (!SplitHostPort(address, host, port)) return DialFailure(address, "missing port in address", EINVAL, false);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &list); rc != 0) {
    // A failed lookup yields a resolver code, not an errno value, so EHOSTUNREACH fills the number
    // while the text keeps the resolver's reason.
    return DialFailure(address, ::gai_strerror(rc), EHOSTUNREACH, false);
  }
  int fd = -1;
  int err = ECONNREFUSED;
  for (const addrinfo* ai = list; ai && fd < 0; ai = ai->ai_next) {
    fd = DialOne(ai, deadline);
    if (fd < 0) err = errno;
  }
  ::freeaddrinfo(list);
  if (fd < 0) {
    // The timeout flag is also set when the system itself gave up with ETIMEDOUT before the
    // deadline.
    if (err == ETIMEDOUT) return DialFailure(address, "i/o timeout", err, true);
    return DialFailure(address, std::strerror(err), err, false);
  }
  if (keepAlive.count() > 0) SetKeepAlive(fd, keepAlive);
  return fd;
}

errors::Result<int> DialUnix(std::string_view path, std::chrono::milliseconds timeout) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path as long as the whole array is refused too, which leaves room for the terminating zero
  // that the zeroed `addr` supplies.
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    return errors::Errorf("dial unix %v: %v", path, std::strerror(path.empty() ? EINVAL : ENAMETOOLONG));
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errors::Errorf("dial unix %v: %v", path, std::strerror(errno));
  // A local connect waits only while the listener's backlog is full; bound it all the same.
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
  // 1500 ms becomes 1 s and 500000 us. A timeout of zero means no bound to the system, and the
  // setting stays on the returned descriptor, where it also limits blocking sends.
  timeval tv{static_cast<time_t>(us / 1'000'000), static_cast<suseconds_t>(us % 1'000'000)};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    const int err = errno;
    ::close(fd);
    return errors::Errorf("dial unix %v: %v", path, std::strerror(err));
  }
  return fd;
}

// The period is both the idle time before the first probe and the gap between probes: with 30 s, a
// silent peer is probed after 30 s and then every 30 s. The number of unanswered probes allowed
// stays at the system's setting.
void SetKeepAlive(int fd, std::chrono::seconds period) {
  const int on = 1;
  const int s = static_cast<int>(period.count());
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &s, sizeof s);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &s, sizeof s);
}

// Empty when the system call fails or the socket is neither IPv4 nor IPv6. For a listener opened
// on port 0 this is where the port actually chosen shows up.
std::string LocalAddr(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  return AddrText(ss);
}

std::string RemoteAddr(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  return AddrText(ss);
}

}  // namespace orvane::common::lib::netio
