/*
 * Opens a TCP connection by splitting the address at its last colon, resolving the host and trying
 * the resolved addresses in turn until one connects. One deadline, fixed on entry, is shared by
 * the attempts, so a slow address leaves less time for the next. Attempts hand their cause back
 * through errno, and the last one's becomes the DialError.
 */
#include "quorvel/sender/dial.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "orvane/common/lib/format/format.h"
#include "quorvel/sender/sender.h"

namespace quorvel::sender {
namespace {

namespace format = ::orvane::common::lib::format;
using Clock = std::chrono::steady_clock;

errors::Error Fail(std::string_view address, std::string_view why, int err, bool timeout) {
  auto info = std::make_shared<errors::ErrorInfo>();
  info->Reason = std::make_shared<DialError>(format::Sprintf("dial tcp %v: %v", address, why), err, timeout);
  return errors::Error(std::move(info));
}

// Connects one resolved address before the deadline: the socket, or -1 with errno set.
int DialOne(const addrinfo* ai, Clock::time_point deadline) {
  // Non-blocking, so that connect returns at once and the wait can be bounded by poll; the flag is
  // removed again on success.
  const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
  if (fd < 0) return -1;
  int err = 0;
  if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
    err = errno;
    // A connect interrupted by a signal goes on in the background, so EINTR is waited out like
    // EINPROGRESS instead of calling connect again.
    while (err == EINPROGRESS || err == EINTR) {
      // Rounded up, so that 0.4 ms left waits 1 ms instead of spinning on a zero timeout.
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
      // Writable means just that the attempt has ended; SO_ERROR tells how, with 0 for connected.
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      break;
    }
  }
  if (err != 0) {
    ::close(fd);
    // Set after the close, which may overwrite errno.
    errno = err;
    return -1;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

}  // namespace

errors::Result<int> DialTCP(std::string_view address, std::chrono::milliseconds timeout,
                            std::chrono::seconds keep_alive) {
  const auto deadline = Clock::now() + timeout;
  // The last colon, because an IPv6 host holds colons itself: "[::1]:443" gives host "[::1]" and
  // port "443". The brackets are then stripped, as getaddrinfo does not accept them.
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == address.size()) {
    return Fail(address, "missing port in address", EINVAL, false);
  }
  std::string host(address.substr(0, colon));
  const std::string port(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  // An empty host, as in ":443", is passed as null, which getaddrinfo resolves to the loopback
  // address.
  if (int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &list); rc != 0) {
    return Fail(address, ::gai_strerror(rc), EHOSTUNREACH, false);
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(list, ::freeaddrinfo);
  int fd = -1;
  int err = ECONNREFUSED;
  for (const addrinfo* ai = list; ai != nullptr && fd < 0; ai = ai->ai_next) {
    fd = DialOne(ai, deadline);
    if (fd < 0) err = errno;
  }
  if (fd < 0) {
    if (err == ETIMEDOUT) return Fail(address, "i/o timeout", err, true);
    return Fail(address, format::Sprintf("connect: %v", std::strerror(err)), err, false);
  }
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  // Zero or a negative value leaves keep-alive as the system has it.
  if (keep_alive.count() > 0) {
    const int s = static_cast<int>(keep_alive.count());
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &s, sizeof s);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &s, sizeof s);
  }
  return fd;
}

}  // namespace quorvel::sender
