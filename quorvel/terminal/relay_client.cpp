#include "quorvel/terminal/relay_client.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "orvane/common/lib/codec/stream.h"
#include "orvane/common/lib/logger/logger.h"
#include "orvane/gw/message/socket.h"
#include "quorvel/smartcard/relay/frame.h"

namespace quorvel::terminal {
namespace {

namespace logger = ::orvane::common::lib::logger;
namespace relay = ::quorvel::smartcard::relay;
using orvane::gw::message::FdStream;

constexpr auto kDialTimeout = std::chrono::seconds(15);
constexpr int kKeepAliveSeconds = 3;

// Splits "host:port" ("[v6]:port" too).
bool SplitHostPort(const std::string& address, std::string& host, std::string& port) {
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) return false;
  host = address.substr(0, colon);
  port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return !port.empty();
}

void SetOptions(int fd) {
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepAliveSeconds, sizeof kKeepAliveSeconds);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepAliveSeconds, sizeof kKeepAliveSeconds);
}

// Connects one address before the deadline; the socket, or -1 with errno set.
int DialOne(const addrinfo* ai, std::chrono::steady_clock::time_point deadline) {
  const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
  if (fd < 0) return -1;
  int err = 0;
  if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
    err = errno;
    if (err == EINPROGRESS) {
      for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
          err = ETIMEDOUT;
          break;
        }
        pollfd p{fd, POLLOUT, 0};
        const int n = ::poll(&p, 1, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          err = errno;
          break;
        }
        if (n == 0) continue;
        socklen_t len = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        break;
      }
    }
  }
  if (err != 0) {
    ::close(fd);
    errno = err;
    return -1;
  }
  // Back to blocking mode; the stream does its own waiting under deadlines.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  SetOptions(fd);
  return fd;
}

errors::Result<int> Dial(const std::string& address) {
  std::string host, port;
  if (!SplitHostPort(address, host, port)) return errors::Errorf("dial tcp %v: missing port in address", address);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &list); rc != 0) {
    return errors::Errorf("dial tcp %v: %v", address, ::gai_strerror(rc));
  }
  const auto deadline = std::chrono::steady_clock::now() + kDialTimeout;
  int fd = -1;
  int err = ECONNREFUSED;
  for (const addrinfo* ai = list; ai && fd < 0; ai = ai->ai_next) {
    fd = DialOne(ai, deadline);
    if (fd < 0) err = errno;
  }
  ::freeaddrinfo(list);
  if (fd < 0) {
    return errors::Errorf("dial tcp %v: %v", address, err == ETIMEDOUT ? "i/o timeout" : std::strerror(err));
  }
  return fd;
}

class RemoteCard final : public sc::Card {
 public:
  RemoteCard(int fd, std::vector<std::uint8_t> atr) : fd_(fd), stream_(fd), atr_(std::move(atr)) {}
  ~RemoteCard() override {
    if (fd_ >= 0) ::close(fd_);
  }

  sc::ATR ATR() override { return atr_; }

  errors::Result<> Disconnect() override {
    if (fd_ < 0) return errors::Errorf("close: connection already closed");
    const int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0) return errors::Errorf("close: %v", std::strerror(errno));
    return {};
  }

  errors::Result<std::vector<std::uint8_t>> Transmit(std::span<const std::uint8_t> command) override {
    buffer_ = TRY(relay::Encode(command));
    if (fd_ < 0) return errors::Errorf("write: connection closed");
    stream_.SetDeadline(FdStream::Clock::now() + RelayTimeout);
    if (auto [n, err] = stream_.Write(buffer_); !err.IsNil()) {
      logger::Errorf("failed to write to conn: %v", err);
      return err;
    }
    return ReadAnswer(stream_);
  }

  errors::Result<sc::ResponseAPDU> TransmitAPDU(const sc::CommandAPDU& apdu) override {
    return sc::ResponseAPDU(TRY(Transmit(apdu)));
  }

  // Reads one frame; a failure is `ErrUnresponsiveCard`, logged unless the peer closed the
  // connection cleanly before the frame began.
  static errors::Result<std::vector<std::uint8_t>> ReadAnswer(codec::Reader& r) {
    auto frame = relay::Read(r);
    if (!frame) {
      if (!errors::Is(frame.error(), codec::ErrEOF)) logger::Errorf("failed to read from conn: %v", frame.error());
      return ErrUnresponsiveCard();
    }
    return frame;
  }

 private:
  int fd_;
  FdStream stream_;
  sc::ATR atr_;
  std::vector<std::uint8_t> buffer_;  // the frame being sent
};

}  // namespace

errors::Result<std::shared_ptr<sc::Card>> RemoteReader::Connect(std::uint32_t, std::uint32_t) {
  auto fd = Dial(address_);
  if (!fd) {
    logger::Warnf("failed to connect to address %v: %v", address_, fd.error());
    return ErrUnresponsiveCard();
  }
  return NewRemoteCard(*fd);
}

errors::Result<std::shared_ptr<sc::Card>> NewRemoteCard(int fd) {
  FdStream stream(fd);
  stream.SetDeadline(FdStream::Clock::now() + RelayTimeout);
  auto atr = RemoteCard::ReadAnswer(stream);
  if (!atr) {
    ::close(fd);
    return atr.error();
  }
  return std::shared_ptr<sc::Card>(std::make_shared<RemoteCard>(fd, std::move(*atr)));
}

}  // namespace quorvel::terminal
