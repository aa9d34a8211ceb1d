// `devtool fiscal-drive-emulator` (alias fde, "Run Fiscal Drive Emulator Server"): serves a
// factory-fresh software fiscal drive over TCP in the card relay framing, so that the REST
// service and the drive tools run without a smart card (they point their emulator address at
// it).
//
// Options (positional arguments are ignored):
//   -l, --listen          "0.0.0.0:4387"  TCP address to listen on (port 0: any free port)
//   -n, --nvm-size        2               NVM size in kB, 1..32
//   -r, --ram-size        4               RAM size in kB, 2..8
//   -d, --delay-response  100ms           delay after every command the applet carries out
//       --fail-apdu       "001700"        hex prefix of the commands whose answer may be dropped
//       --fail-chance     0               percent chance of dropping such an answer (0..255)
//       --debug-print     false           print the fiscal memory after every command
//
// Every start gives a new drive: the card data carry the start time, the budgets are full, the
// applet is built in test mode with its built-in keys, and nothing is read from or written to
// disk. The drive's fiscal memory lasts from one connection to the next until the process ends.
//
// Exit status 1 for a bad option value ("bad listen value", "nvm-size value must be between
// 1-32", "ram-size value must be between 2-8"), for a listen failure (logged "failed to tcp
// listen: %v") and for an applet that cannot be built; otherwise the command serves until the
// process is stopped. It logs at info level through the program-wide logger.
//
// Thread safety: start-up from the main thread; the serving runs on it.
#pragma once

#include <CLI/CLI.hpp>

#include <chrono>
#include <memory>
#include <string>

#include "orvane/common/lib/errors/errors.h"
#include "orvane/fiscal-drive-emulator/device/device.h"
#include "quorvel/cmd/devtool/fiscal_drive_emulator/server.h"

namespace quorvel::cmd::devtool::fiscal_drive_emulator {

// The fiscal applet's AID, "fiscaldriveS01", as the card stores it.
inline constexpr std::string_view kAppletAID = "66697363616C6472697665533031";

struct Options {
  std::string Listen = "0.0.0.0:4387";
  unsigned NVMSize = 2;  // kB
  unsigned RAMSize = 4;  // kB
  std::chrono::nanoseconds DelayResponse = std::chrono::milliseconds(100);
  std::string FailAPDU = "001700";
  unsigned FailChance = 0;
  bool DebugPrint = false;
};

// The option tests, in order; the first failure.
errors::Result<void> Validate(const Options& o);

// The device with its budgets (nvm-size and ram-size kB) and the fiscal applet installed. A
// failed applet construction is "failed to create fiscal applet: %v".
errors::Result<std::unique_ptr<device::Device>> NewEmulator(const Options& o);

// The command: start-up lines, listener, device and applet, then serving for good.
errors::Result<void> Run(const Options& o);

// Adds the command under `devtool`.
void Add(CLI::App* devtool);

}  // namespace quorvel::cmd::devtool::fiscal_drive_emulator
