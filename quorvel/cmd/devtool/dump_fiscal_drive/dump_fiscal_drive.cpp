/*
 * Moves a drive's blocks to a text file and back. Run checks the options, starts the terminal
 * layer, then does the dump, the restore or, when both paths are given, the dump first and the
 * restore after it, each through its own Execute call. DumpDrive turns the allocated counts into
 * read loops; RestoreDrive must get its sync record accepted before the first write. The dump
 * file's stream passes from Run to DumpDrive, which closes it on every path.
 */
#include "quorvel/cmd/devtool/dump_fiscal_drive/dump_fiscal_drive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "orvane/common/lib/codec/ack_frame.h"
#include "orvane/common/lib/format/format.h"
#include "orvane/common/lib/logger/logger.h"
#include "orvane/test-server/service/key_service.h"
#include "quorvel/cmd/command/command.h"
#include "quorvel/cmd/devtool/options.h"
#include "quorvel/terminal/terminal.h"

namespace quorvel::cmd::devtool::dump_fiscal_drive {
namespace {

namespace logger = ::orvane::common::lib::logger;
namespace format = ::orvane::common::lib::format;
namespace codec = ::orvane::common::lib::codec;
namespace sc = ::orvane::common::lib::smartcard;

// Flushed at once, so the dots show progress and a write error sets the stream's error flag, which
// CloseFile reads for the dump file.
void Put(std::FILE* out, std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), out);
  std::fflush(out);
}

// Reads errno, so it must run before any other call that may change it.
errors::Error SystemError(std::string_view what, const std::string& path) {
  return errors::Errorf("%v %v: %v", what, path, std::strerror(errno));
}

// Creates `path` (or empties it) for reading and writing, readable by the owner only.
errors::Result<std::FILE*> CreateDumpFile(const std::string& path) {
  // O_TRUNC empties the file here, since the later fdopen does not truncate even with "w+".
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return SystemError("open", path);
  // An existing file keeps its mode on open; the drive's memory is no one else's to read.
  if (::fchmod(fd, 0600) != 0) {
    // The text is made before close, which may overwrite errno.
    auto err = SystemError("chmod", path);
    ::close(fd);
    return err;
  }
  std::FILE* f = ::fdopen(fd, "w+");
  if (f == nullptr) {
    auto err = SystemError("open", path);
    ::close(fd);
    return err;
  }
  return f;
}

errors::Result<void> CloseFile(std::FILE* f, std::string_view path) {
  // The flag catches a failed earlier write even when fclose succeeds; it must be read while the
  // stream still exists.
  const bool failed = std::ferror(f) != 0;
  if (std::fclose(f) != 0 || failed) return errors::Errorf("close %v: %v", path, std::strerror(errno));
  return {};
}

using ReadBlock = errors::Result<Bytes> (applet0400::Applet::*)(std::int16_t);
using WriteBlock = errors::Result<void> (applet0400::Applet::*)(std::int16_t, applet0400::ByteView);

// Writes the block `index` of a kind, reads it back with `verify`, shows "." or "X".
errors::Result<void> WriteOne(applet0400::Applet& applet, WriteBlock write, ReadBlock read, std::uint16_t index,
                              const Bytes& value, bool verify, std::FILE* out) {
  // Both the write and the comparison use the padded bytes: a 20-byte value goes out as 32 and
  // must come back as those 32.
  const Bytes padded = Pad(value);
  const auto i = static_cast<std::int16_t>(index);
  TRY((applet.*write)(i, padded));
  if (!verify) {
    Put(out, ".");
    return {};
  }
  const Bytes back = TRY((applet.*read)(i));
  Put(out, back == padded ? "." : "X");
  return {};
}

}  // namespace

errors::Result<void> DumpDrive(applet0400::Applet& applet, std::FILE* file, std::FILE* out) {
  // Takes over `file` at once, so an early return through TRY or for a missing field still closes
  // it.
  struct Closer {
    std::FILE* f;
    ~Closer() {
      if (f != nullptr) std::fclose(f);
    }
  } closer{file};
  const auto fm = TRY(drivetool::PrintFiscalMemoryInfo(applet));
  if (fm.Record.ZReportCurrentIndex) Put(out, fm.Block + "\n");
  // The three fields are dereferenced below, so an absent one must end the dump here, before any
  // line is written.
  if (!fm.Record.ZReportsAllocated) return drivetool::MissingField("fiscal memory info", "ZReportsAllocated");
  if (!fm.Record.ReceiptsAllocated) return drivetool::MissingField("fiscal memory info", "ReceiptsAllocated");
  if (!fm.Record.ZReportCurrentIndex) return drivetool::MissingField("fiscal memory info", "ZReportCurrentIndex");

  struct Pass {
    const char* log;
    Kind kind;
    std::int16_t count;
    ReadBlock read;
  };
  const Pass passes[] = {
      {"dumping xreport ...", kXReport, *fm.Record.ZReportsAllocated, &applet0400::Applet::DumpXReport},
      {"dumping receipt ...", kReceipt, *fm.Record.ReceiptsAllocated, &applet0400::Applet::DumpReceipt},
  };
  for (const Pass& p : passes) {
    logger::Infof("%v", p.log);
    // Reads index 0 to count - 1; a count of 0 or below reads nothing and leaves only the closing
    // dot.
    for (std::int16_t i = 0; i < p.count; ++i) {
      const Bytes block = TRY((applet.*p.read)(i));
      Put(out, ".");
      Put(file, Line(p.kind, static_cast<std::uint16_t>(i), block));
    }
    Put(out, ".\n");
  }
  logger::Infof("dumping freport ...");
  const std::int16_t z = *fm.Record.ZReportCurrentIndex;
  // Just one F-report block is read, and its line carries the Z-report index so that a restore
  // knows where to put it.
  const Bytes freport = TRY(applet.DumpFReport(z));
  Put(out, ".\n");
  Put(file, Line(kFReport, static_cast<std::uint16_t>(z), freport));
  // Disarms the closer first; otherwise CloseFile and the destructor would both close the stream.
  closer.f = nullptr;
  return CloseFile(file, "dump file");
}

errors::Result<void> RestoreDrive(applet0400::Applet& applet, const Dump& d, bool verify, secret::KeyService& keys,
                                  std::chrono::system_clock::time_point now, std::FILE* out) {
  // Tags 3 and 4 ask for the terminal id and the sync challenge, both of which go into the sync
  // record.
  static constexpr std::uint8_t kChallengeTags[] = {3, 4};
  const applet0400::Info info = TRY(applet.GetInfo(kChallengeTags));
  if (!info.TerminalID) return drivetool::MissingField("info", "TerminalID");
  const Bytes publicKey = TRY(applet.DumpPublicKey());
  const secret::DHKey key = TRY(keys.GenerateDHKey(format::Sprintf("%x", publicKey), "0000"));
  const Bytes sync = TRY(codec::MakeServerSyncState0400(key.DHkey, *info.TerminalID, info.SyncChallenge,
                                                        /*change_lock_state=*/false, /*lock=*/false,
                                                        /*shrink_zreports=*/true, /*update_time=*/false,
                                                        /*pos_unlock=*/false, /*fix=*/false,
                                                        /*maintenance=*/true, now));
  TRY(applet.Sync(sync));

  struct Pass {
    const char* log;
    Kind kind;
    WriteBlock write;
    ReadBlock read;
  };
  const Pass passes[] = {
      {"writing xreport ...", kXReport, &applet0400::Applet::WriteDumpXReport, &applet0400::Applet::DumpXReport},
      {"writing receipt ...", kReceipt, &applet0400::Applet::WriteDumpReceipt, &applet0400::Applet::DumpReceipt},
  };
  for (const Pass& p : passes) {
    logger::Infof("%v", p.log);
    const auto& blocks = d.Blocks[p.kind];
    if (!blocks.empty()) {
      // The counter is wider than the index on purpose: with a highest index of 65535 a 16-bit one
      // would wrap to 0 and the loop would never end. An index without a line goes to WriteOne as
      // an empty value.
      for (unsigned i = 0; i <= d.Highest[p.kind]; ++i) {
        const auto it = blocks.find(static_cast<std::uint16_t>(i));
        const Bytes value = it == blocks.end() ? Bytes{} : it->second;
        TRY(WriteOne(applet, p.write, p.read, static_cast<std::uint16_t>(i), value, verify, out));
      }
    }
    Put(out, ".\n");
  }
  logger::Infof("writing freport ...");
  const auto& freports = d.Blocks[kFReport];
  if (!freports.empty()) {
    // The block at the highest index must exist, as `at` throws otherwise; code that fills a Dump
    // by hand has to set both together.
    const std::uint16_t z = d.Highest[kFReport];
    TRY(WriteOne(applet, &applet0400::Applet::WriteDumpFReport, &applet0400::Applet::DumpFReport, z, freports.at(z),
                 verify, out));
  }
  return {};
}

errors::Result<void> Run(const Options& o, std::FILE* out) {
  if (o.FactoryID.empty()) return errors::Errorf("%s", kBadFactoryID);
  if (o.Output.empty() && o.Input.empty()) return errors::Errorf("bad output or input value");
  const codec::FactoryID id = TRY(drivetool::StartUp(o));

  if (!o.Output.empty()) {
    // An existing file is emptied here, before the card is reached, and stays empty if the drive
    // cannot be opened.
    auto file = CreateDumpFile(o.Output);
    if (!file) return drivetool::Fatal(file.error());
    // Tells who closes the file: DumpDrive once it is called, or Run when the callback never got
    // that far, say for version 0x0300.
    bool handed = false;
    auto done = drivetool::Execute(id, [&](sc::Card& card, std::uint16_t version, drivetool::Stop& stop) -> errors::Result<> {
      TRY(drivetool::CheckVersion(version, stop));
      auto applet = drivetool::OpenApplet(card);
      handed = true;
      return DumpDrive(applet, *file, out);
    });
    if (!handed) std::fclose(*file);
    // A failed dump returns here, so a restore asked for in the same run is not started.
    TRY(done);
  }

  if (!o.Input.empty()) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(std::fopen(o.Input.c_str(), "re"), &std::fclose);
    if (!in) return drivetool::Fatal(SystemError("open", o.Input));
    logger::Infof("reading file ...");
    auto dump = Read(in.get());
    if (!dump) return drivetool::Fatal(dump.error());
    logger::Infof("checking dump ...");
    if (auto ok = Check(*dump); !ok) return drivetool::Fatal(ok.error());
    ::orvane::test_server::service::KeyService keys;
    TRY(drivetool::Execute(id, [&](sc::Card& card, std::uint16_t version, drivetool::Stop& stop) -> errors::Result<> {
      TRY(drivetool::CheckVersion(version, stop));
      auto applet = drivetool::OpenApplet(card);
      return RestoreDrive(applet, *dump, o.Verify, keys, o.Now(), out);
    }));
  }
  return {};
}

void Add(CLI::App* devtool) {
  CLI::App* app =
      command::Add(devtool, "dump-fiscal-drive", "Read/Write Dump of Connected Fiscal Drive", {"dfd"});
  app->group("");  // hidden
  command::AcceptAnyArguments(app);
  // Shared ownership keeps the options alive after Add returns: the parser writes into these
  // fields later and the run step reads them.
  auto o = std::make_shared<Options>();
  AddFactoryID(app, &o->FactoryID);
  app->add_option("-o,--output", o->Output, "Read dump from Fiscal Drive and write it to file");
  app->add_option("-i,--input", o->Input, "Read dump from file and write it to Fiscal Drive");
  app->add_flag("--verify", o->Verify, "Read after Write to verify");
  AddSmartCardAPI(app, &o->SmartCardAPI);
  AddEmulatorAddress(app, &o->EmulatorAddress);
  AddLogLevel(app, &o->LogLevel);
  command::SetRun(app, [o]() -> errors::Result<void> { return Run(*o); });
}

}  // namespace quorvel::cmd::devtool::dump_fiscal_drive
