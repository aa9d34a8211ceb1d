// Test support: a card played through the virtual reader driver of the real PC/SC daemon, and
// the daemon itself started for a test.
//
// The virtual reader driver (Debian's vsmartcard-vpcd) listens on a TCP port for its first slot
// (the next port for the second); the virtual card connects to it. Every message either way is
// a 2-byte big-endian length and that many bytes. From the driver, a 1-byte message is a
// control: 00 power off, 01 power on, 02 reset, 04 ATR request (answered with the ATR); any
// longer one is a command APDU, answered with the response APDU. `VirtualCard` plays that card
// with any answering function, so a scripted card or the emulator's card can sit behind the
// real daemon.
//
// `TestDaemon` starts `pcscd --foreground` for one test and stops it again. The daemon reads a
// configuration of its own that names only the virtual reader, on a reader port chosen free
// below the machine's ephemeral port range (an outgoing connection never holds it). The daemon
// keeps its socket and pid file in a fixed directory (/run/pcscd); where the process may make a
// mount namespace (as root), the daemon runs in one of its own in which a fresh directory is
// that directory, so nothing it uses is shared with another daemon or test on the machine.
// Elsewhere it falls back to the machine's directory under a machine-wide lock file.
//
// Thread safety: a `VirtualCard` serves on its own thread; its accessors may be called from
// any thread. A `TestDaemon`'s accessors may be called from any thread. Both objects stop their
// thread or process when destroyed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "orvane/common/lib/errors/errors.h"
#include "orvane/common/lib/smartcard/smartcard.h"

namespace quorvel::smartcard::vpcdcard {

namespace errors = ::orvane::common::lib::errors;
namespace sc = ::orvane::common::lib::smartcard;
using Bytes = std::vector<std::uint8_t>;

// The first slot's port of the driver as the machine's configuration (/etc/reader.conf.d/vpcd)
// sets it: what a daemon of the machine listens on.
inline constexpr std::uint16_t kFirstSlotPort = 35963;

// Control messages of the driver.
inline constexpr std::uint8_t kPowerOff = 0x00;
inline constexpr std::uint8_t kPowerOn = 0x01;
inline constexpr std::uint8_t kReset = 0x02;
inline constexpr std::uint8_t kGetATR = 0x04;

// Answers one command APDU. A failure is answered with 6F 00.
using AnswerFunc = std::function<errors::Result<Bytes>(std::span<const std::uint8_t> command)>;

class VirtualCard {
 public:
  // Connects to the driver at host:port, retrying until `timeout` passes (a driver that is not
  // listening yet), and serves the card on its own thread.
  static errors::Result<std::unique_ptr<VirtualCard>> Start(const std::string& host, std::uint16_t port, Bytes atr,
                                                             AnswerFunc answer,
                                                             std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // The same with a `Card`: its ATR and its raw `Transmit`.
  static errors::Result<std::unique_ptr<VirtualCard>> Start(const std::string& host, std::uint16_t port,
                                                             std::shared_ptr<sc::Card> card,
                                                             std::chrono::milliseconds timeout = std::chrono::seconds(20));
  ~VirtualCard();
  VirtualCard(const VirtualCard&) = delete;
  VirtualCard& operator=(const VirtualCard&) = delete;

  // Removes the card: closes the connection and stops the thread. Called by the owner only.
  void Stop();
  // The command APDUs received so far, and the control bytes.
  std::vector<Bytes> Commands() const;
  std::vector<std::uint8_t> Controls() const;

 private:
  VirtualCard(int fd, Bytes atr, AnswerFunc answer);
  void Serve();

  int fd_;
  Bytes atr_;
  AnswerFunc answer_;
  mutable std::mutex mu_;
  std::vector<Bytes> commands_;
  std::vector<std::uint8_t> controls_;
  std::thread thread_;
};

class TestDaemon {
 public:
  // Starts the daemon (see above) and returns once its socket answers and the virtual reader's
  // driver listens on the reader port: the driver's own readiness, not a waiting time. A port
  // that another process takes between the choice and the driver's bind is replaced by another
  // one (a few times). In the fallback, a daemon of the machine that already answers on the
  // machine's socket is used as it is and left running. Fails, with the reason and the daemon's
  // log, when the daemon is missing, ends, or is not ready within `timeout`.
  static errors::Result<std::unique_ptr<TestDaemon>> Start(std::chrono::milliseconds timeout = std::chrono::seconds(90));
  ~TestDaemon();
  TestDaemon(const TestDaemon&) = delete;
  TestDaemon& operator=(const TestDaemon&) = delete;

  // The machine's socket of the daemon: where a client looks by default.
  static constexpr const char* kMachineSocket = "/run/pcscd/pcscd.comm";

  // The daemon's socket as this process reaches it: our client's `pcsc::SocketPath`, and the
  // system PC/SC library's PCSCLITE_CSOCK_NAME (read once, at its first use in a process).
  const std::string& Socket() const { return socket_; }
  // The port of the virtual reader's first slot.
  std::uint16_t ReaderPort() const { return port_; }
  // The command words to put before a program's own so that it runs where the daemon's socket
  // is at the machine's path (in the daemon's mount namespace, in this process's working
  // directory); empty when the daemon uses the machine's directory.
  std::vector<std::string> Launcher() const;
  // The daemon's log so far (its last 64 KiB; debug level): for failure messages. Empty for a
  // daemon of the machine.
  std::string Log() const;
  // Whether this object started the daemon (and stops it when destroyed).
  bool Owned() const { return pid_ > 0; }

 private:
  TestDaemon() = default;

  int lock_ = -1;  // the machine-wide lock (fallback only)
  pid_t pid_ = -1;
  bool private_ = false;  // runs in a mount namespace of its own
  std::uint16_t port_ = kFirstSlotPort;
  std::string dir_;  // configuration, socket directory and log (removed when destroyed)
  std::string socket_ = kMachineSocket;
  std::string log_;
};

}  // namespace quorvel::smartcard::vpcdcard
