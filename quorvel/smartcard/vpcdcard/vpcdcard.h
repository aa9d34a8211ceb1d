// Test support: a card played through the virtual reader driver of the real PC/SC daemon, and
// the daemon itself started for a test.
//
// The virtual reader driver (Debian's vsmartcard-vpcd, configured in /etc/reader.conf.d/vpcd)
// listens on TCP port 35963 for its first slot (35964 for the second); the virtual card
// connects to it. Every message either way is a 2-byte big-endian length and that many bytes.
// From the driver, a 1-byte message is a control: 00 power off, 01 power on, 02 reset, 04
// ATR request (answered with the ATR); any longer one is a command APDU, answered with the
// response APDU. `VirtualCard` plays that card with any answering function, so a scripted card
// or the emulator's card can sit behind the real daemon.
//
// `TestDaemon` starts `pcscd --foreground` for one test and stops it again. Only one daemon can
// run on a machine (its socket path is fixed), so the daemon is taken under an exclusive lock
// file and every test that needs the real daemon must live in one test body per binary.
//
// Thread safety: a `VirtualCard` serves on its own thread; its accessors may be called from
// any thread. Both objects stop their thread or process when destroyed.
#pragma once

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
  // Connects to the driver at host:port, retrying until `timeout` passes (the daemon may still
  // be loading the driver), and serves the card on its own thread.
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
  // Takes the machine-wide test lock, starts `pcscd --foreground` and waits until its socket
  // answers. When a daemon of the machine already answers on the socket, that one is used and
  // left running. Fails (with the reason) when the daemon is missing or does not come up within
  // `timeout`.
  static errors::Result<std::unique_ptr<TestDaemon>> Start(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  ~TestDaemon();
  TestDaemon(const TestDaemon&) = delete;
  TestDaemon& operator=(const TestDaemon&) = delete;

  // The daemon's socket, and the log file of a daemon started here (in a fresh temporary
  // directory).
  static constexpr const char* kSocket = "/run/pcscd/pcscd.comm";
  // Empty for a daemon this object did not start.
  const std::string& LogPath() const { return log_; }
  // Whether this object started the daemon (and stops it when destroyed).
  bool Owned() const { return pid_ > 0; }

 private:
  TestDaemon(int lock, int pid, std::string dir)
      : lock_(lock), pid_(pid), dir_(std::move(dir)), log_(dir_.empty() ? "" : dir_ + "/pcscd.log") {}

  int lock_;
  int pid_;
  std::string dir_;
  std::string log_;
};

}  // namespace quorvel::smartcard::vpcdcard
