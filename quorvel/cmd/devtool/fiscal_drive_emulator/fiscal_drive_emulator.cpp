/*
 * Turns the command's options into a running emulator: Add binds them to the command line,
 * Validate rejects bad values once they are parsed, and Run opens the listener, builds the device
 * through NewEmulator and serves on the calling thread. The Options object is shared by the parser
 * and the run callback. Failures travel back as Result values, with the applet's exceptions
 * converted on the way.
 */
#include "quorvel/cmd/devtool/fiscal_drive_emulator/fiscal_drive_emulator.h"

#include "orvane/common/lib/format/format.h"
#include "orvane/common/lib/logger/buffered.h"
#include "orvane/common/lib/logger/logger.h"
#include "orvane/fiscal-drive-emulator/applet/applet0400/applet0400.h"
#include "orvane/fiscal-drive-emulator/javacard/framework/framework.h"
#include "orvane/fiscal-drive-emulator/javacard/lang/lang.h"
#include "quorvel/cmd/command/command.h"
#include "quorvel/cmd/devtool/duration.h"
#include "quorvel/cmd/devtool/options.h"

namespace quorvel::cmd::devtool::fiscal_drive_emulator {
namespace {

namespace logger = ::orvane::common::lib::logger;
namespace format = ::orvane::common::lib::format;
namespace emu = ::orvane::fiscal_drive_emulator;

constexpr unsigned kKB = 1024;

// The parser itself rejects anything outside 0-255; Validate then applies the narrower limits, so
// an nvm-size of 256 fails here and 33 fails there.
CLI::Option* Unsigned8(CLI::App* app, const std::string& name, unsigned* v, const std::string& help) {
  return app->add_option(name, *v, help)->check(CLI::Range(0u, 255u))->capture_default_str();
}

}  // namespace

errors::Result<void> Validate(const Options& o) {
  if (o.Listen.empty()) return errors::Errorf("bad listen value");
  if (o.NVMSize == 0 || o.NVMSize > 32) return errors::Errorf("nvm-size value must be between 1-32");
  if (o.RAMSize < 2 || o.RAMSize > 8) return errors::Errorf("ram-size value must be between 2-8");
  return {};
}

errors::Result<std::unique_ptr<device::Device>> NewEmulator(const Options& o) {
  // The limits from Validate make the casts exact: at most 32 * 1024 = 32768 for the 32-bit size
  // and 8 * 1024 = 8192 for the 16-bit one.
  auto dev = device::NewDevice(static_cast<std::int32_t>(o.NVMSize * kKB), static_cast<std::int16_t>(o.RAMSize * kKB),
                               o.DelayResponse);
  std::unique_ptr<emu::applet::applet0400::App> app;
  try {
    app = emu::applet::applet0400::NewApplet({}, 0, 0, o.DebugPrint);
  } catch (const emu::javacard::framework::ISOException& e) {
    return errors::Errorf("failed to create fiscal applet: %04X", static_cast<std::uint16_t>(e.GetReason()));
  } catch (const emu::javacard::lang::Failure& f) {
    return errors::Errorf("failed to create fiscal applet: %v", f.Text());
  }
  TRY(dev->Install(std::string(kAppletAID), std::move(app), {}));
  return dev;
}

errors::Result<void> Run(const Options& o) {
  LogStartupLines();
  // The port is opened first, so clients can connect while the device is being built; they get no
  // service until Serve starts.
  auto server = Server::Listen(o.Listen);
  if (!server) {
    logger::Errorf("failed to tcp listen: %v", server.error());
    return server.error();
  }
  logger::Infof("Server is listening on %v", (*server)->Address());
  auto dev = TRY(NewEmulator(o));
  // A line per command and per answer: batched, so that logging does not cost a write each.
  auto buffered = std::make_shared<logger::BufferedWriter>(logger::Out());
  // Lines logged before this point go straight to the logger's earlier output; the flush on
  // termination keeps the batched ones from being lost when the process is told to end.
  logger::Log().SetOutput(buffered);
  logger::FlushOnTermination(buffered);
  RelayOptions relay;
  relay.FailAPDU = o.FailAPDU;
  relay.FailChance = o.FailChance;
  (*server)->Serve(*dev, relay);
  return {};
}

void Add(CLI::App* devtool) {
  CLI::App* app = command::Add(devtool, "fiscal-drive-emulator", "Run Fiscal Drive Emulator Server", {"fde"});
  // The parser holds plain references to these fields, so the callback's copy of the pointer keeps
  // them alive after Add returns.
  auto o = std::make_shared<Options>();
  command::AcceptAnyArguments(app);
  app->add_option("-l,--listen", o->Listen, "TCP-address to listen on")->capture_default_str();
  Unsigned8(app, "-n,--nvm-size", &o->NVMSize, "NVM size in kB (2-32 kB)");
  Unsigned8(app, "-r,--ram-size", &o->RAMSize, "RAM size in kB (2-8 kB)");
  AddDuration(app, "-d,--delay-response", &o->DelayResponse, "Delay responce", "100ms");
  app->add_option("--fail-apdu", o->FailAPDU, "Emulate fail apdu command")->capture_default_str();
  Unsigned8(app, "--fail-chance", &o->FailChance, "Emulate fail chance in persent (0-100)");
  app->add_flag("--debug-print", o->DebugPrint, "Debug print after each instruction");
  command::SetRun(app, [o]() -> errors::Result<void> {
    TRY(Validate(*o));
    return Run(*o);
  });
}

}  // namespace quorvel::cmd::devtool::fiscal_drive_emulator
