// What the drive tools (dump-fiscal-drive, test-fiscal-drive) share: the start-up of a tool that
// addresses one drive by its factory id, the opening of the applet client in a card callback,
// the drive records as the tools show them, and the fiscal memory read.
//
// A block is a record's JSON text (field names as keys in record order, absent fields null,
// byte strings base64, times RFC 3339, a terminal id its 14-character text) indented by two
// blanks per level, with two blanks in front of every line. Cipher keys are never part of a
// block (the records' JSON forms leave them out).
//
// Thread safety: plain functions; the applet client belongs to the caller's card transaction.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "orvane/common/lib/applet/applet0400/applet0400.h"
#include "orvane/common/lib/codec/factory_id.h"
#include "orvane/common/lib/errors/errors.h"
#include "orvane/common/lib/smartcard/smartcard.h"

namespace quorvel::cmd::devtool::drivetool {

namespace errors = ::orvane::common::lib::errors;
namespace applet0400 = ::orvane::common::lib::applet::applet0400;
namespace codec = ::orvane::common::lib::codec;

// The options every tool that addresses one drive has.
struct DriveOptions {
  std::string FactoryID;
  int SmartCardAPI = 0;
  std::string EmulatorAddress;
  unsigned LogLevel = 4;
};

// Start-up after the tool's own option checks: logs the start-up lines, hands the emulator
// address to the terminal layer (with unknown cards accepted and the first card taken), checks
// the card-access flavour (fatal kBadSmartCardAPI), parses the factory id (fatal kBadFactoryID)
// and applies the log level. After a fatal line (whose exit a test may suppress) the error is
// returned.
errors::Result<codec::FactoryID> StartUp(const DriveOptions& o);

// How a card callback ends the tool: it raises the stop and returns its error; the stop takes
// effect once the terminal layer's transaction is over (never with the card lock held).
class Stop {
 public:
  // Status 1 after the fatal line "%v" with `err`'s text.
  errors::Error Fatal(errors::Error err) {
    err_ = err;
    status_ = 1;
    return err;
  }
  // Status `status` after `err`'s text and a line end on standard error (no log line).
  errors::Error Exit(errors::Error err, int status) {
    err_ = err;
    status_ = status;
    return err;
  }
  bool Raised() const { return status_ != 0; }
  int Status() const { return status_; }
  const errors::Error& Err() const { return err_; }

 private:
  errors::Error err_;
  int status_ = 0;
};

// Runs `fn` through the terminal layer's Execute. A raised stop then ends the tool as it says;
// otherwise an error of Execute ends it with the fatal line "failed to execute command: %v".
// The error is returned as well (for when a test keeps the process).
using Callback = std::function<errors::Result<>(::orvane::common::lib::smartcard::Card& card, std::uint16_t version,
                                                Stop& stop)>;
errors::Result<void> Execute(const codec::FactoryID& id, const Callback& fn);

// The applet callback's version test: versions outside 0x0400..0x04FF raise the fatal line
// "unsupported version".
errors::Result<void> CheckVersion(std::uint16_t version, Stop& stop);
// The applet client over the callback's card; its command log is on when the log level is
// above 5.
applet0400::AppletImpl OpenApplet(::orvane::common::lib::smartcard::Card& card);

// Logs the fatal line "%v" of `err`'s text and returns `err` (for when a test keeps the process).
errors::Error Fatal(const errors::Error& err);

// Two blanks in front of every line of `text` (also of the first).
std::string Indent(std::string_view text);

// The block of a record.
template <class T>
std::string Block(const T& record) {
  return Indent(applet0400::types::JSON(record).dump(2));
}

struct FiscalMemory {
  applet0400::FiscalMemoryInfo Record;
  std::string Block;
};

// The tags of the second fiscal memory read: FReportCurrentIndex, ZReportCurrentIndex,
// ReceiptCurrentIndex, ZReportsAllocated, ReceiptsAllocated, ZReportsCapacity,
// ReceiptsCapacity, BorrowedReceiptFilesCount.
inline constexpr std::uint8_t kIndexTags[] = {9, 10, 11, 12, 13, 7, 8, 14};

// Logs "getting fiscal memory info ..." at info level, reads the record with the drive's
// default fields, then the index fields (kIndexTags), and copies those into the first answer.
// Either read's error is returned unchanged.
errors::Result<FiscalMemory> PrintFiscalMemoryInfo(applet0400::Applet& applet);

// Logs "getting info ..." and reads the drive's info with its default fields; the error is
// returned unchanged.
struct DriveInfo {
  applet0400::Info Record;
  std::string Block;
};
errors::Result<DriveInfo> PrintInfo(applet0400::Applet& applet);

// The error of a drive answer that lacks a field a tool needs: "%v lacks %v" (what was read,
// the field's name).
errors::Error MissingField(std::string_view record, std::string_view field);

}  // namespace quorvel::cmd::devtool::drivetool
