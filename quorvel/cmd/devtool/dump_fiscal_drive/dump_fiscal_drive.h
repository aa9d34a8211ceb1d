// `devtool dump-fiscal-drive` (alias dfd, hidden, "Read/Write Dump of Connected Fiscal Drive"):
// copies the raw memory blocks of one drive into a dump file (dumpfile.h) and writes such a
// file back into a drive.
//
// Dump: the fiscal memory record (printed as a JSON block), then every allocated X-report
// block, every allocated receipt block and the F-report block at the current Z-report index,
// one line each; a "." per block on standard output. The file is created with mode 0600: it
// holds the drive's memory, receipt cipher keys among it.
//
// Restore: the whole file is read and checked before the drive is touched; then a sync-state
// record made with the test key service (the key shared with the drive's public key) opens
// the drive for dump writes (shrink-Z-reports and dump-write settings only), and every block
// is written, filled up to a multiple of 16 bytes, X-reports and receipts from index 0 to the
// highest in the file, then the F-report block at its index. A kind without any line in the
// file is not written. With `verify` each block is read back: "." when equal, "X" when not.
//
// Failures: option errors are returned before any start-up line; file, parse and drive
// failures end the process with a fatal line ("failed to execute command: %v" for the drive's).
// Thread safety: the run step runs on the main thread; the callbacks inside the terminal
// layer's transaction.
#pragma once

#include <CLI/CLI.hpp>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include "orvane/common/lib/applet/applet0400/applet0400.h"
#include "orvane/common/lib/errors/errors.h"
#include "orvane/common/lib/secret/key_service.h"
#include "quorvel/cmd/devtool/drivetool/drivetool.h"
#include "quorvel/cmd/devtool/dump_fiscal_drive/dumpfile.h"

namespace quorvel::cmd::devtool::dump_fiscal_drive {

namespace applet0400 = ::orvane::common::lib::applet::applet0400;
namespace secret = ::orvane::common::lib::secret;
namespace errors = ::orvane::common::lib::errors;

struct Options : drivetool::DriveOptions {
  std::string Output;
  std::string Input;
  bool Verify = false;
  // The time the sync-state record carries.
  std::function<std::chrono::system_clock::time_point()> Now = [] { return std::chrono::system_clock::now(); };
};

// Registers the command below `devtool`.
void Add(CLI::App* devtool);

// The run step; results on `out`.
errors::Result<void> Run(const Options& o, std::FILE* out = stdout);

// The dump callback: lines into `file` (closed at the end, its close result returned), the
// fiscal memory block and the dots on `out`. A fiscal memory record without the allocated
// counts or the current Z-report index ends it with an error naming the field.
errors::Result<void> DumpDrive(applet0400::Applet& applet, std::FILE* file, std::FILE* out);

// The restore callback: opens the drive for dump writes with a record made by `keys` and
// stamped `now`, then writes the blocks of `d` (see the top of this header). A drive info
// without the terminal id ends it with an error naming the field.
errors::Result<void> RestoreDrive(applet0400::Applet& applet, const Dump& d, bool verify, secret::KeyService& keys,
                                  std::chrono::system_clock::time_point now, std::FILE* out);

}  // namespace quorvel::cmd::devtool::dump_fiscal_drive
