/*
 * Speaks the card relay framing over TCP for an emulated drive. Serve hands each accepted
 * descriptor to Handle, which takes the emulator lock, wraps the descriptor in a stream and runs
 * Relay: ATR first, then command in, answer out. Relay succeeds only when the stream ends between
 * two frames; its other exits carry an error. Handle resets the device while it still holds the
 * lock, so the next connection starts from a reset device. The text helpers change only what is
 * logged, not the bytes that are exchanged.
 */
#include "quorvel/cmd/devtool/fiscal_drive_emulator/server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <random>

#include "orvane/common/lib/applet/applet0400/logmask/logmask.h"
#include "orvane/common/lib/codec/stream.h"
#include "orvane/common/lib/format/format.h"
#include "orvane/common/lib/logger/logger.h"
#include "orvane/common/lib/netio/net.h"
#include "orvane/common/lib/seeded/seeded.h"
#include "quorvel/cmd/devtool/duration.h"
#include "quorvel/smartcard/relay/frame.h"

namespace quorvel::cmd::devtool::fiscal_drive_emulator {
namespace {

namespace codec = ::orvane::common::lib::codec;
namespace format = ::orvane::common::lib::format;
namespace logger = ::orvane::common::lib::logger;
namespace netio = ::orvane::common::lib::netio;
namespace apdu = ::orvane::fiscal_drive_emulator::apdu;
namespace logmask = ::orvane::common::lib::applet::applet0400::logmask;
namespace relay = ::quorvel::smartcard::relay;
using ::orvane::common::lib::netio::FdStream;

// Held while a connection is served: the device is touched by one connection at a time.
std::mutex& EmulatorLock() {
  // One mutex for the whole process, created on first use, so two Server objects or direct calls
  // of the static Handle also take turns.
  static std::mutex mu;
  return mu;
}

const errors::ErrorFactory ErrEmulatedFail = errors::ErrorMessage("emulated fail");

constexpr std::uint8_t kInsPOS = 0x0C, kPOSLock = 0x00, kPOSAuth = 0x02;
constexpr std::uint8_t kInsGetReceiptInfo = 0x05, kInsReceiptRegister = 0x17;
constexpr std::uint16_t kUnknown = 0x6F00;

// The command's log text; the POS key of a POS lock and the authentication bytes (X-POS-Auth)
// of a POS authentication are shown as "**" per byte.
std::string CommandText(const apdu::CommandAPDU& c) {
  // The size test stands before the reads of c[1] and c[2], which && then skips for shorter
  // commands.
  if (c.IsValid() && c.size() > 5 && c[1] == kInsPOS && (c[2] == kPOSLock || c[2] == kPOSAuth)) {
    return logmask::Masked(c, logmask::CommandData(c), [](std::span<const std::uint8_t> b) {
      return apdu::CommandAPDU(b.begin(), b.end()).String();
    });
  }
  return c.String();
}

// The answer's log text; the cipher key of a registration or receipt-info answer is shown as
// zero bytes.
std::string AnswerText(const apdu::CommandAPDU& c, const apdu::ResponseAPDU& answer) {
  // An answer does not say which instruction it belongs to, so the command decides whether it is
  // zeroed. The size test guards the reads of c[1].
  if (c.size() < 2 || (c[1] != kInsReceiptRegister && c[1] != kInsGetReceiptInfo)) return answer.String();
  return logmask::Zeroed(answer, logmask::CipherKeys(answer.Data()), [](std::span<const std::uint8_t> b) {
    return apdu::ResponseAPDU(b.begin(), b.end()).String();
  });
}

// Whether the failure emulation drops the answer of this command.
bool EmulateFail(const apdu::CommandAPDU& c, const RelayOptions& o) {
  // Each byte gives two hex digits: a command starting 00 17 00 matches the default prefix
  // "001700", and a prefix of odd length ends inside a byte.
  const std::string hex = format::Sprintf("%x", std::span<const std::uint8_t>(c));
  std::string prefix = o.FailAPDU;
  for (char& ch : prefix) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (hex.compare(0, prefix.size(), prefix) != 0 || hex.size() < prefix.size()) return false;
  // Both ends are included, which makes 101 values: a chance of 0 never fires, 50 fires on draws 0
  // to 49, and 101 is above even a draw of 100.
  std::uniform_int_distribution<int> draw(0, 100);
  return draw(::orvane::common::lib::seeded::SeededSource()) < static_cast<int>(o.FailChance);
}

// The framing of one connection.
errors::Result<void> Relay(FdStream& stream, device::Device& dev, const RelayOptions& o) {
  const apdu::ATR atr = dev.ATR();
  // Deadlines are points in time, not durations, so each is computed afresh right before the step
  // it limits.
  stream.SetWriteDeadline(FdStream::Clock::now() + o.IOTimeout);
  if (auto w = relay::Write(stream, atr); !w) {
    logger::Errorf("failed to write to conn: %v", w.error());
    return w.error();
  }
  for (;;) {
    stream.SetReadDeadline(FdStream::Clock::now() + o.IdleTimeout);
    std::uint8_t length = 0;
    // Only here, between frames, is the end of the stream a normal finish; inside a frame the read
    // below reports it as an error.
    if (auto [n, err] = stream.Read(std::span<std::uint8_t>(&length, 1)); n != 1) {
      if (errors::Is(err, codec::ErrEOF)) return {};
      logger::Errorf("failed to read from conn: %v", err);
      return err;
    }
    // The length is a single byte, so a command holds at most 255 bytes.
    apdu::CommandAPDU command(length);
    // Replaces the idle deadline: once a length has arrived, the client has begun a frame and must
    // complete it within IOTimeout.
    stream.SetReadDeadline(FdStream::Clock::now() + o.IOTimeout);
    if (auto [n, err] = codec::ReadFull(stream, command); n != command.size()) {
      logger::Errorf("failed to read from conn: %v", err);
      return err;
    }
    logger::Infof("<< %s", CommandText(command));

    const auto start = std::chrono::steady_clock::now();
    // The card runs the command before the failure draw, so an emulated failure leaves the
    // device's state changed while the client sees no answer.
    auto answer = dev.TransmitAPDU(command);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (!answer) {
      logger::Errorf("failed to transmit apdu: %v", answer.error());
      return answer.error();
    }
    if (EmulateFail(command, o)) {
      auto err = ErrEmulatedFail();
      logger::Errorf("failed to transmit apdu: %v", err);
      return err;
    }
    // The two status bytes are counted apart: a 34-byte answer is logged as " 32+2". This comes
    // before the length check, so the log shows the device's own answer even when the client is
    // sent 6F 00.
    logger::Infof(">> %v (%3v+2 %s)", AnswerText(command, *answer), answer->size() > 2 ? answer->size() - 2 : 0,
                  FormatDuration(elapsed));
    // Replacing the answer keeps the connection going. The status is split high byte first, 0x6F
    // then 0x00.
    if (answer->size() > relay::kMaxLength) {
      logger::Errorf("answer of %v bytes does not fit a frame, answering %04X", answer->size(), kUnknown);
      *answer = apdu::ResponseAPDU{static_cast<std::uint8_t>(kUnknown >> 8), static_cast<std::uint8_t>(kUnknown)};
    }
    stream.SetWriteDeadline(FdStream::Clock::now() + o.IOTimeout);
    if (auto w = relay::Write(stream, *answer); !w) {
      logger::Errorf("failed to write to conn: %v", w.error());
      return w.error();
    }
  }
}

}  // namespace

errors::Result<std::unique_ptr<Server>> Server::Listen(const std::string& address) {
  auto listener = TRY(netio::Listener::Listen(address));
  // The constructor is private, so std::make_unique could not call it. A failed listen has already
  // returned through TRY.
  return std::unique_ptr<Server>(new Server(std::move(listener)));
}

Server::~Server() = default;

void Server::Stop() { listener_->Close(); }

void Server::Serve(device::Device& dev, const RelayOptions& options) {
  netio::AcceptLoop loop;
  // The result can be dropped because Handle has logged the error itself; nothing of it reaches
  // the accept loop.
  loop.Serve = [&](int fd) { (void)Handle(fd, dev, options); };
  loop.OnFailure = [](const errors::Error& err) { logger::Errorf("failed to accept: %v", err); };
  loop.Run(*listener_);
}

errors::Result<void> Server::Handle(int fd, device::Device& dev, const RelayOptions& options) {
  const std::string peer = netio::RemoteAddr(fd);
  logger::Infof("connected %v", peer);
  errors::Result<void> result;
  {
    // Taken after "connected" is logged, so that line can appear while the connection still waits
    // for its turn.
    std::lock_guard<std::mutex> lock(EmulatorLock());
    FdStream stream(fd);
    result = Relay(stream, dev, options);
    if (!result) logger::Errorf("failed to execute callback function: %v", result.error());
    (void)dev.Disconnect();
    dev.Reset();
  }
  ::close(fd);
  logger::Infof("disconnected %v", peer);
  return result;
}

}  // namespace quorvel::cmd::devtool::fiscal_drive_emulator
