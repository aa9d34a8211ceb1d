#include "orvane/common/lib/netio/fd_stream.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace orvane::common::lib::netio {
namespace {

// Waits until `fd` is ready for `events` or `deadline` passes. Returns 0 when ready (or when
// the socket has an error or hang-up that the next call reports), else an errno value
// (ETIMEDOUT for the deadline).
int WaitReady(int fd, short events, FdStream::Clock::time_point deadline) {
  for (;;) {
    int timeout_ms = -1;
    if (deadline != FdStream::Clock::time_point::max()) {
      const auto left = deadline - FdStream::Clock::now();
      if (left <= std::chrono::nanoseconds::zero()) return ETIMEDOUT;
      // Rounded up, so that a wait never ends just before the deadline and spins.
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      timeout_ms = static_cast<int>(std::min<long long>(ms, 1 << 30));
    }
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, timeout_ms);
    if (n > 0) return 0;
    if (n == 0) continue;  // the deadline is checked again above
    if (errno != EINTR) return errno;
  }
}

// A record whose reason is the socket failure; the callers add their context.
errors::Error SocketError(const char* op, int err) {
  auto info = std::make_shared<errors::ErrorInfo>();
  info->Reason = std::make_shared<IOError>(op, err, err == ETIMEDOUT);
  return errors::Error(std::move(info));
}

}  // namespace

std::string IOError::Text() const {
  if (timeout_) return op_ + ": i/o timeout";
  return op_ + ": " + std::strerror(errno_);
}

codec::IOResult FdStream::Read(std::span<std::uint8_t> buf) {
  if (buf.empty()) return {0, errors::Error()};
  for (;;) {
    if (int err = WaitReady(fd_, POLLIN, read_deadline_); err != 0) return {0, SocketError("read", err)};
    const ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n > 0) return {static_cast<std::size_t>(n), errors::Error()};
    if (n == 0) return {0, codec::ErrEOF()};
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    return {0, SocketError("read", errno)};
  }
}

codec::IOResult FdStream::Write(std::span<const std::uint8_t> b) {
  std::size_t done = 0;
  while (done < b.size()) {
    if (int err = WaitReady(fd_, POLLOUT, write_deadline_); err != 0) return {done, SocketError("write", err)};
    const ssize_t n = ::send(fd_, b.data() + done, b.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    return {done, SocketError("write", errno)};
  }
  return {done, errors::Error()};
}

}  // namespace orvane::common::lib::netio
