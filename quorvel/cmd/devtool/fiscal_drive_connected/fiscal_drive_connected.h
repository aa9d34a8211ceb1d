// `devtool fiscal-drive-connected` (fdc, hidden, "Run Fiscal Drive Connected Server"): a TCP
// card relay that lends the card of the first local reader to one client at a time, in the
// card relay framing (quorvel/smartcard/relay/frame.h) that the terminal layer's emulator
// address speaks, so that a service or tool of another machine can work with a real drive.
//
// The relay lends the drive to whoever connects: there is no authentication (a warning says so
// at start). It listens on "0.0.0.0:4388" unless -l/--listen says otherwise, and runs until
// the process is stopped. Each connection opens its own card-access context and card and
// releases both when it ends. Every command is passed to the card as it came; an answer over
// 255 bytes cannot be framed and ends the relay (logged) instead of being sent with a wrong
// length. The next command is awaited for at most `RelayIdleTimeout`, each answer written
// within `RelayWriteTimeout`.
//
// Thread safety: registration from the main thread; the relay runs on the main thread.
#pragma once

#include <CLI/CLI.hpp>

#include <chrono>

#include "orvane/common/lib/errors/errors.h"
#include "orvane/common/lib/smartcard/smartcard.h"

namespace quorvel::cmd::devtool::fiscal_drive_connected {

namespace errors = ::orvane::common::lib::errors;

inline std::chrono::milliseconds RelayIdleTimeout{10 * 60 * 1000};
inline std::chrono::milliseconds RelayWriteTimeout{60 * 1000};

// Adds the command under `devtool`.
void Add(CLI::App* devtool);

// Serves one accepted relay connection to its end and closes it (`handleConnected`).
void HandleConnected(int fd);

// Relays `card` over the connection `fd` until the client closes it (success) or the relay
// fails (its error); the card is disconnected at the end (`cbConnected`).
errors::Result<> Relay(int fd, ::orvane::common::lib::smartcard::Card& card);

}  // namespace quorvel::cmd::devtool::fiscal_drive_connected
