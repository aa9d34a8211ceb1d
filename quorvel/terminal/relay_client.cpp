/*
 * Drives a smart card at the far end of a TCP connection. `Connect` dials, `NewRemoteCard` wraps
 * the socket and reads the ATR frame, and `Transmit` then writes one frame and reads one back. The
 * ATR has to be read first because it arrives on the same stream as the answers. A negative
 * descriptor marks a card that has been disconnected.
 */
#include "quorvel/terminal/relay_client.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "orvane/common/lib/codec/stream.h"
#include "orvane/common/lib/logger/logger.h"
#include "orvane/common/lib/netio/net.h"
#include "quorvel/smartcard/relay/frame.h"

namespace quorvel::terminal {
namespace {

namespace logger = ::orvane::common::lib::logger;
namespace relay = ::quorvel::smartcard::relay;
namespace netio = ::orvane::common::lib::netio;
using netio::FdStream;

constexpr auto kDialTimeout = std::chrono::seconds(15);
constexpr auto kKeepAlive = std::chrono::seconds(3);

class RemoteCard final : public sc::Card {
 public:
  // `frames_` is built on `stream_`, so `stream_` must stay declared before it: members are
  // constructed in declaration order.
  explicit RemoteCard(int fd) : fd_(fd), stream_(fd), frames_(stream_) {}
  ~RemoteCard() override {
    if (fd_ >= 0) ::close(fd_);
  }

  sc::ATR ATR() override { return atr_; }

  errors::Result<> Disconnect() override {
    if (fd_ < 0) return errors::Errorf("close: connection already closed");
    const int rc = ::close(fd_);
    // Cleared whatever `close` returned, so that neither a second call nor the destructor closes a
    // number the process may have reused.
    fd_ = -1;
    if (rc != 0) return errors::Errorf("close: %v", std::strerror(errno));
    return {};
  }

  errors::Result<std::vector<std::uint8_t>> Transmit(std::span<const std::uint8_t> command) override {
    // Encoding comes first, so an overlong command gets its size error even on a closed card.
    buffer_ = TRY(relay::Encode(command));
    if (fd_ < 0) return errors::Errorf("write: connection closed");
    // One deadline spans the write and the answer: if the write takes 10 s of a 60 s
    // `RelayTimeout`, 50 s are left for the read.
    stream_.SetDeadline(FdStream::Clock::now() + RelayTimeout);
    if (auto [n, err] = stream_.Write(buffer_); !err.IsNil()) {
      logger::Errorf("failed to write to conn: %v", err);
      return err;
    }
    return ReadAnswer();
  }

  errors::Result<sc::ResponseAPDU> TransmitAPDU(const sc::CommandAPDU& apdu) override {
    return sc::ResponseAPDU(TRY(Transmit(apdu)));
  }

  // Reads the ATR frame the server sends on accept.
  errors::Result<void> ReadATR() {
    stream_.SetDeadline(FdStream::Clock::now() + RelayTimeout);
    atr_ = sc::ATR(TRY(ReadAnswer()));
    return {};
  }

 private:
  // Reads one frame; a failure is `ErrUnresponsiveCard`, logged unless the peer closed the
  // connection cleanly before the frame began.
  errors::Result<std::vector<std::uint8_t>> ReadAnswer() {
    auto frame = frames_.Next();
    if (!frame) {
      if (!errors::Is(frame.error(), codec::ErrEOF)) logger::Errorf("failed to read from conn: %v", frame.error());
      return ErrUnresponsiveCard();
    }
    return frame;
  }

  int fd_;
  FdStream stream_;
  relay::FrameReader frames_;  // reads from stream_
  sc::ATR atr_;
  std::vector<std::uint8_t> buffer_;  // the frame being sent
};

}  // namespace

errors::Result<std::shared_ptr<sc::Card>> RemoteReader::Connect(std::uint32_t, std::uint32_t) {
  auto fd = netio::DialTCP(address_, kDialTimeout, kKeepAlive);
  if (!fd) {
    logger::Warnf("failed to connect to address %v: %v", address_, fd.error());
    return ErrUnresponsiveCard();
  }
  return NewRemoteCard(*fd);
}

errors::Result<std::shared_ptr<sc::Card>> NewRemoteCard(int fd) {
  auto card = std::make_shared<RemoteCard>(fd);  // closes fd when it goes
  // On failure this returns early and dropping the last reference closes `fd`, so the caller must
  // not close it again.
  TRY(card->ReadATR());
  return std::shared_ptr<sc::Card>(std::move(card));
}

}  // namespace quorvel::terminal
