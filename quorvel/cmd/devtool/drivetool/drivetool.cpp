/*
 * Carries a tool from its parsed options to a card. StartUp sets the terminal layer's globals and
 * yields the factory id, Execute runs the tool's callback with it, and inside the callback
 * CheckVersion comes before OpenApplet. A callback does not end the process itself but records a
 * Stop, which Execute acts on after the terminal layer returns. The Print functions read a record
 * and return it with its indented JSON text; showing that text is left to the caller.
 */
#include "quorvel/cmd/devtool/drivetool/drivetool.h"

#include <cstdio>

#include "orvane/common/lib/format/format.h"
#include "orvane/common/lib/logger/logger.h"
#include "quorvel/cmd/devtool/options.h"
#include "quorvel/terminal/terminal.h"

namespace quorvel::cmd::devtool::drivetool {

namespace logger = ::orvane::common::lib::logger;
namespace format = ::orvane::common::lib::format;

std::string Indent(std::string_view text) {
  std::string out = "  ";
  // Reserves room for two blanks per 16 characters: 160 characters get 160 + 20 + 2 = 182 bytes,
  // enough for ten line ends. More of them only make the string grow again.
  out.reserve(text.size() + text.size() / 8 + 2);
  for (char c : text) {
    out += c;
    if (c == '\n') out += "  ";
  }
  return out;
}

errors::Result<FiscalMemory> PrintFiscalMemoryInfo(applet0400::Applet& applet) {
  logger::Infof("getting fiscal memory info ...");
  applet0400::FiscalMemoryInfo info = TRY(applet.GetFiscalMemoryInfo({}));
  const applet0400::FiscalMemoryInfo idx = TRY(applet.GetFiscalMemoryInfo(kIndexTags));
  // Each assignment replaces the first answer's value even when the second answer lacks the field,
  // so a stale index is dropped, not kept.
  info.FReportCurrentIndex = idx.FReportCurrentIndex;
  info.ZReportCurrentIndex = idx.ZReportCurrentIndex;
  info.ReceiptCurrentIndex = idx.ReceiptCurrentIndex;
  info.ZReportsAllocated = idx.ZReportsAllocated;
  info.ReceiptsAllocated = idx.ReceiptsAllocated;
  info.ZReportsCapacity = idx.ZReportsCapacity;
  info.ReceiptsCapacity = idx.ReceiptsCapacity;
  info.BorrowedReceiptFilesCount = idx.BorrowedReceiptFilesCount;
  // Built before the return, which moves `info` away.
  std::string block = Block(info);
  return FiscalMemory{std::move(info), std::move(block)};
}

errors::Result<DriveInfo> PrintInfo(applet0400::Applet& applet) {
  logger::Infof("getting info ...");
  applet0400::Info info = TRY(applet.GetInfo({}));
  std::string block = Block(info);
  return DriveInfo{std::move(info), std::move(block)};
}

errors::Result<codec::FactoryID> StartUp(const DriveOptions& o) {
  LogStartupLines();
  terminal::EmulatorAddress = o.EmulatorAddress;
  if (!o.EmulatorAddress.empty()) {
    terminal::AcceptUnknownJavacard = true;
    logger::Debugf("use fiscal drive emulator address: %v", o.EmulatorAddress);
    terminal::PromiscuousMode = true;
  }
  terminal::SmartCardAPI = o.SmartCardAPI;
  if (!ValidSmartCardAPI(o.SmartCardAPI)) return Fatal(errors::Errorf("%s", kBadSmartCardAPI));
  auto id = codec::NewFactoryID2(o.FactoryID);
  if (!id) return Fatal(errors::Errorf("%s", kBadFactoryID));
  // Applied last, so the lines logged above still go by the previous level.
  ApplyLogLevel(o.LogLevel);
  return *id;
}

errors::Result<void> CheckVersion(std::uint16_t version, Stop& stop) {
  if (version < 0x0400 || version > 0x04FF) return stop.Fatal(errors::Errorf("unsupported version"));
  return {};
}

errors::Result<void> Execute(const codec::FactoryID& id, const Callback& fn) {
  Stop stop;
  auto done = terminal::Execute(
      id, [&](::orvane::common::lib::smartcard::Card& card, std::uint16_t version) { return fn(card, version, stop); });
  // Tested before `done`: a callback that raised a stop also returns its error, which would
  // otherwise be reported as a failed command.
  if (stop.Raised()) {
    if (stop.Status() == 1) return Fatal(stop.Err());
    const std::string text = format::Sprintf("%v\n", stop.Err());
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
    logger::Log().Exit(stop.Status());
    return stop.Err();
  }
  if (!done) return Fatal(errors::Errorf("failed to execute command: %v", done.error()));
  return {};
}

applet0400::AppletImpl OpenApplet(::orvane::common::lib::smartcard::Card& card) {
  applet0400::AppletImpl a(card);
  if (logger::GetLevel() > logger::DebugLevel) a.SetLogging(true);
  return a;
}

errors::Error Fatal(const errors::Error& err) {
  logger::Fatalf("%v", err);
  return err;
}

errors::Error MissingField(std::string_view record, std::string_view field) {
  return errors::Errorf("%v lacks %v", record, field);
}

}  // namespace quorvel::cmd::devtool::drivetool
