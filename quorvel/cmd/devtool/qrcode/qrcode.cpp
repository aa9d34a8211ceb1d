#include "quorvel/cmd/devtool/qrcode/qrcode.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "orvane/common/lib/errors/errors.h"
#include "orvane/common/lib/logger/logger.h"
#include "quorvel/cmd/command/command.h"
#include "quorvel/config/config.h"
#include "quorvel/qrcode/qrcode.h"

namespace quorvel::cmd::devtool::qrcode {
namespace {

namespace errors = ::orvane::common::lib::errors;
namespace logger = ::orvane::common::lib::logger;
namespace gen = ::quorvel::qrcode;

struct Options {
  std::string ConfigFile = "config.ini";
  std::string TerminalID;
  std::uint64_t ReceiptSeq = 0;
  std::string DateTime;
  std::uint64_t FiscalSign = 0;
  std::string Format = "txt";
  unsigned Size = 100;
};

errors::Result<void> Run(const Options& o) {
  if (o.ConfigFile.empty()) return errors::Error("ConfigFile is undefined");
  if (auto r = config::Load(o.ConfigFile); !r) logger::Fatalf("failed to load config file: %v", r.error());
  const std::string url = config::GetString("qrcode", "url", "");
  auto g = gen::NewGenerator(true, url, o.Format, o.Size, "");
  if (!g) logger::Fatalf("failed to create qrcode generator: %+v", g.error());
  const std::string code =
      (*g)->Generate(o.TerminalID, std::to_string(o.ReceiptSeq), o.DateTime, std::to_string(o.FiscalSign));
  std::fputs((code + "\n").c_str(), stdout);
  return {};
}

}  // namespace

void Add(CLI::App* devtool) {
  auto o = std::make_shared<Options>();
  CLI::App* app = command::Add(devtool, "qrcode", "Generate QR-code", {"qr"});
  app->group("");  // hidden
  app->add_option("--config", o->ConfigFile, "Config file")->capture_default_str();
  app->add_option("-t,--terminal-id", o->TerminalID, "TerminalID")->required();
  app->add_option("-r,--receipt-seq", o->ReceiptSeq, "ReceiptSeq")->required();
  app->add_option("-c,--date-time", o->DateTime, "DateTime (YYYYMMDDHHmmSS)")->required();
  app->add_option("-s,--fiscal-sign", o->FiscalSign, "FiscalSign")->required();
  app->add_option("-f,--format", o->Format, "Output format (txt, png)")->capture_default_str();
  app->add_option("--size", o->Size, "QR-code size")->capture_default_str();
  command::SetRun(app, [o] { return Run(*o); });
}

}  // namespace quorvel::cmd::devtool::qrcode
