// `devtool test-fiscal-drive` (alias tfd, hidden, "Test Connected Fiscal Drive"): a soak test of
// one test drive (terminal id "ZZ000000000000") that plays the operator's part with the test
// key service.
//
// Soak: attempt after attempt registers a random one-item purchase receipt (amounts drawn from
// the process-wide seeded source), closes the Z-report after `ReopenAfter` receipts (the next
// refusal 9021/9023 opens a new one) and acknowledges the unacknowledged Z-reports after every
// `AckAfter` closes. Refused registrations are answered: 9090 with an unlocking sync, 90F1 and
// 90FF by acknowledging all stored receipts (each acknowledgement must lower the drive's count
// by exactly one), 6F00 by reading the fiscal memory again. Drive records are shown as JSON
// blocks side by side (columns.h).
//
// One-shot modes (the first one set, in this order): send-all-receipts, send-all-zreports,
// shrink-zreport, unlock, info. They end the run with status 0 by returning from the set-up
// transaction. Loops over the drive's stored files stop with a fatal line after a bounded
// number of passes when the drive's count never falls.
//
// Ends: option errors are returned before any start-up line; a drive whose terminal id is not
// the test one, an unsupported applet version and any failed transaction end with a fatal line
// (status 1); a failed count check with its message on standard error and status 2. Every such
// end happens after the card transaction is over. Times put into records all come from
// `Options::Now`.
//
// Thread safety: one thread; the callbacks run inside the terminal layer's transaction.
#pragma once

#include <CLI/CLI.hpp>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <vector>

#include "orvane/common/lib/applet/applet0400/applet0400.h"
#include "orvane/common/lib/errors/errors.h"
#include "orvane/common/lib/receipt/receipt20/receipt.h"
#include "orvane/common/lib/secret/key_service.h"
#include "quorvel/cmd/devtool/drivetool/drivetool.h"
#include "quorvel/cmd/devtool/test_fiscal_drive/columns.h"

namespace quorvel::cmd::devtool::test_fiscal_drive {

namespace applet0400 = ::orvane::common::lib::applet::applet0400;
namespace secret = ::orvane::common::lib::secret;
namespace errors = ::orvane::common::lib::errors;
namespace receipt20 = ::orvane::common::lib::receipt::receipt20;
using Clock = std::chrono::system_clock;

inline constexpr std::string_view kTestTerminalID = "ZZ000000000000";
// Receipt files acknowledged in one pass.
inline constexpr int kReceiptBatch = 32;
// Bounds of the loops that wait for the drive to run out of stored files.
inline constexpr int kMaxReceiptPasses = 64;
inline constexpr int kMaxZReportPasses = 128;

struct Options : drivetool::DriveOptions {
  int TryRegisterReceipts = 600;
  int ReopenAfter = 16;
  int AckAfter = 4;
  bool SendAllReceipts = false;
  bool SendAllZReports = false;
  bool Info = false;
  bool Unlock = false;
  bool ShrinkZReport = false;
  bool TestRepeatAck = false;
  bool DoFix = false;

  // Not on the command line: the clock of every time put into a record, and the waits between
  // attempts and before a Z-report close.
  std::function<Clock::time_point()> Now = [] { return Clock::now(); };
  std::chrono::milliseconds Wait{2000};
};

// Registers the command below `devtool`.
void Add(CLI::App* devtool);

// The run step; results on `out`.
errors::Result<void> Run(const Options& o, std::FILE* out = stdout);

// The generated receipt of one attempt at time `t` (three draws from the seeded source).
receipt20::Receipt MakeReceipt(std::chrono::sys_seconds t);

// The soak run's state: options, column list, counters and the key service.
class Soak {
 public:
  Soak(const Options& o, secret::KeyService& keys, std::FILE* out) : o_(o), keys_(keys), out_(out) {}

  // The set-up callback: true when a one-shot mode ran (the run ends with status 0).
  errors::Result<bool> SetUp(::orvane::common::lib::smartcard::Card& card, std::uint16_t version,
                             drivetool::Stop& stop);
  // The attempt callback.
  errors::Result<void> Attempt(::orvane::common::lib::smartcard::Card& card, drivetool::Stop& stop);

  Columns& Blocks() { return columns_; }
  int ReceiptsSinceClose() const { return receipts_; }
  int ClosedSinceAck() const { return closed_; }

 private:
  errors::Result<void> Guard(applet0400::Applet& a, drivetool::Stop& stop, std::string* block);
  errors::Result<std::vector<std::uint8_t>> DriveKey(applet0400::Applet& a);
  // Acknowledges stored receipts until the drive reports none.
  errors::Result<void> AckAllReceipts(applet0400::Applet& a, bool strict, drivetool::Stop& stop);
  errors::Result<void> AckZReports(applet0400::Applet& a, std::span<const std::uint8_t> key,
                                   const std::vector<std::int16_t>& indexes);
  errors::Result<void> SendAllZReports(applet0400::Applet& a, drivetool::Stop& stop);
  errors::Result<void> SyncWith(applet0400::Applet& a, bool change_lock_state, bool shrink, const char* log);
  errors::Result<void> OpenZReport(applet0400::Applet& a);
  errors::Result<void> React(applet0400::Applet& a, const errors::Error& refusal, drivetool::Stop& stop);
  void Print() {
    columns_.Print(out_);
    columns_.Clear();
  }
  void Wait() const;

  const Options& o_;
  secret::KeyService& keys_;
  std::FILE* out_;
  Columns columns_;
  int receipts_ = 0;
  int closed_ = 0;
};

}  // namespace quorvel::cmd::devtool::test_fiscal_drive
