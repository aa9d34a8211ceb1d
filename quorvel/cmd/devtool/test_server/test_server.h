// `devtool test-server` (alias rts, "Run Test Server"): the whole operator side in one process
// on one in-process bus, so that the REST service and the fiscal drive emulator go through the
// receipt, report and synchronisation cycle on one machine. It serves the device gateway on
// `listen` and the sync-state page (page/page.h) on `api`, and runs the operator services: the
// gateway, the operator API (its sync-state hook is the page's), the legacy API, the drive
// state stub, the file saver under `storage`, the fourteen file processors and the error
// collector under `storage`/errors. The key service and the drive state stub hold the emulated
// drive's test keys.
//
// Options (positional arguments are ignored):
//   -l, --listen                    "0.0.0.0:13447"    the device port (port 0: any free port)
//       --api                       "127.0.0.1:13448"  the sync-state page (empty: none)
//   -t, --read-timeout              30s                one deadline for reading a device connection
//   -d, --message-process-deadline  30s                the wait for each bus answer
//       --max-connections           1000               device connections served at once; at
//                                                      it a stalled one makes room (gw/app)
//   -s, --storage                   "storage"          where documents and errors are stored
//   -e, --log-level                 4
//
// Start-up: "bad listen value" / "bad storage_dir value" (empty texts) end the command with
// status 1 before anything is opened. The device port is opened first (fatal "failed to tcp
// listen: %s" otherwise), logged as "test-server is listening on tcp address: %v" with the
// bound address (a warning follows when it is not a loopback address: any device with the test
// terminal id is let through with the fixed test keys); then the page port (fatal "failed to
// listen network: %+v"), logged as "api: http://%v/" with the option text; with an empty
// `api` no page is served ("api: none: the sync-state page is off") and the sync-state answers
// change nothing. Devices that connect while the services start wait in the listen queue: the
// gateway takes the first connection once every operator service has subscribed.
//
// SIGINT ends it, in this order: the device port stops accepting (devices not yet taken stay in
// the listen queue and are refused with it, nothing of theirs stored); the requests in flight
// finish with every operator service still serving, within `kDrainBound` (near its end a device
// still sending is cut off, and then a request that has not begun storing its files is
// answered as failed, in either case before anything of it is stored, while one storing
// finishes: orvane/composition/wiring); the file saver and the error collector end once they
// have written what they took; then the other services drop their subscriptions, each once
// nothing may call it any more, and the process exits with status 0. So every request taken is
// answered as usual with its files stored or cut with none stored, and a device's resend
// stores no file twice. The exit comes within `kExitBound` of SIGINT, later only when a save
// that was being written at the cut still is at the end of the drain (it is finished first:
// at most `MessageProcessDeadline`). Once nothing is being written, the process may end
// without running destructors (nothing is freed under a thread): at once when the cut
// requests leave processor work that nobody waits for, and at `kExitBound` when the orderly
// end takes longer. Nothing else is saved; the page state is lost.
//
// Thread safety: start-up and the wait for SIGINT on the main thread; each service, the page
// server and every device connection on threads of their own.
#pragma once

#include <CLI/CLI.hpp>

#include <chrono>
#include <string>

#include "orvane/common/lib/errors/errors.h"
#include "orvane/common/lib/logger/logger.h"

namespace quorvel::cmd::devtool::test_server {

namespace errors = ::orvane::common::lib::errors;

// The longest the requests in flight are waited for after SIGINT.
inline constexpr std::chrono::seconds kDrainBound{5};
// The longest from SIGINT to the end of the process, unless a save begun before the cut is
// still being written at the end of the drain (it is waited for, at most the bus deadline).
inline constexpr std::chrono::seconds kExitBound{6};
// After an orderly stop, the longest the idle worker threads are waited for.
inline constexpr std::chrono::seconds kRetireBound{1};

struct Options {
  std::string Listen = "0.0.0.0:13447";
  std::string API = "127.0.0.1:13448";
  std::chrono::nanoseconds ReadTimeout = std::chrono::seconds(30);
  std::chrono::nanoseconds MessageProcessDeadline = std::chrono::seconds(30);
  int MaxConnections = 1000;
  std::string Storage = "storage";
  unsigned LogLevel = ::orvane::common::lib::logger::InfoLevel;
};

// "bad listen value" for an empty `Listen`, "bad storage_dir value" for an empty `Storage`.
errors::Result<void> Validate(const Options& o);

// The command: checks, start-up, services, then the wait for SIGINT and the drain. After the
// stop it returns {} when every worker thread has ended, and otherwise ends the process itself
// with status 0. Returns an error when it fails to start; other start-up failures end the
// process with a fatal line.
errors::Result<void> Run(const Options& o);

// Adds the command under `devtool`.
void Add(CLI::App* devtool);

}  // namespace quorvel::cmd::devtool::test_server
