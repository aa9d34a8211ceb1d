// The emulator's TCP side: the listener, the accept loop and the card relay framing on the
// server side (quorvel/smartcard/relay/frame.h), with the failure emulation.
//
// Connections are served strictly one after another on the task that calls `Serve`, each under
// the process-wide emulator lock; a second client waits in the listen queue until the first has
// disconnected. Per connection (`Handle`): the ATR frame, then for each command frame read the
// device's answer frame, until the client closes the connection. However the connection ends,
// the device is reset (the applet deselected) and the connection closed; the fiscal memory
// itself lives on in the device.
//
// Log lines (info unless noted): "connected %v", "<< %v" (the command's text; the POS key of a
// POS lock command is shown as "*" characters), ">> %v (%3v+2 %s)" (answer text, data length,
// time the card took), "disconnected %v"; at error level "failed to accept: %v", "failed to
// read from conn: %v", "failed to transmit apdu: %v", "failed to write to conn: %v", "failed to
// execute callback function: %v".
//
// Deadlines: the wait for the next command frame ends after `IdleTimeout`, the rest of a frame
// and every write after `IOTimeout`; a client that goes silent is disconnected, so it cannot
// hold the emulator for good. Every connection has TCP_NODELAY and each frame goes out in one
// send.
//
// Answers longer than 255 bytes cannot be framed: the client gets 6F 00 instead (logged).
//
// Failure emulation: after the card has carried out a command whose lower-case hex starts with
// `FailAPDU` (empty: every command), a draw of 0..100 from the process-wide seeded source below
// `FailChance` ends the connection without an answer ("emulated fail").
//
// Thread safety: `Serve` runs on one task; `Stop` may be called from another.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "orvane/common/lib/errors/errors.h"
#include "orvane/common/lib/netio/accept.h"
#include "orvane/fiscal-drive-emulator/device/device.h"

namespace quorvel::cmd::devtool::fiscal_drive_emulator {

namespace errors = ::orvane::common::lib::errors;
namespace device = ::orvane::fiscal_drive_emulator::device;
namespace netio = ::orvane::common::lib::netio;

struct RelayOptions {
  std::string FailAPDU = "001700";
  unsigned FailChance = 0;  // percent; 101 or more: always
  std::chrono::milliseconds IdleTimeout = std::chrono::minutes(10);
  std::chrono::milliseconds IOTimeout = std::chrono::seconds(60);
};

class Server {
 public:
  // Listens on "host:port" (port 0: a free port); the error of the listen call otherwise.
  static errors::Result<std::unique_ptr<Server>> Listen(const std::string& address);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The bound address ("0.0.0.0:4387", "127.0.0.1:41234").
  const std::string& Address() const { return listener_->Addr(); }

  // Accepts and serves connections, one at a time, until Stop.
  void Serve(device::Device& dev, const RelayOptions& options);
  // Makes Serve return after the connection it is serving (if any) has ended.
  void Stop();

  // Serves one accepted connection (the framing) and closes it; returns the error that ended
  // it, or nothing when the client closed the connection.
  static errors::Result<void> Handle(int fd, device::Device& dev, const RelayOptions& options);

 private:
  explicit Server(std::shared_ptr<netio::Listener> listener) : listener_(std::move(listener)) {}

  std::shared_ptr<netio::Listener> listener_;
};

}  // namespace quorvel::cmd::devtool::fiscal_drive_emulator
