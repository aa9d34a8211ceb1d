/*
 * Adds the hidden qrcode command, which prints a receipt's QR code to standard output. Add binds
 * the options to a shared Options object; after parsing, Run loads the configuration, takes the
 * base URL from it and passes the receipt's fields to the generator. Decimal checks the two
 * numeric fields as text before they are converted or stored.
 */
#include "quorvel/cmd/devtool/qrcode/qrcode.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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
  std::string FiscalSign;  // decimal digits, kept as written
  std::string Format = "txt";
  unsigned Size = 100;
};

errors::Result<void> Run(const Options& o) {
  if (o.ConfigFile.empty()) return errors::Error("ConfigFile is undefined");
  if (auto r = config::Load(o.ConfigFile); !r) logger::Fatalf("failed to load config file: %v", r.error());
  const std::string url = config::GetString("qrcode", "url", "");
  auto g = gen::NewGenerator(true, url, o.Format, o.Size, "");
  if (!g) logger::Fatalf("failed to create qrcode generator: %+v", g.error());
  // Dereferencing g relies on Fatalf ending the process when the generator could not be created.
  const std::string code = (*g)->Generate(o.TerminalID, std::to_string(o.ReceiptSeq), o.DateTime, o.FiscalSign);
  std::fputs((code + "\n").c_str(), stdout);
  return {};
}

// An unsigned 64-bit number written in decimal digits only. The parser would read a leading
// zero as octal, so "010" would be 8 and a fiscal sign such as 012345670123 a wrong number:
// leading zeros are taken as decimal zeros. With `strip`, they are dropped from the text.
CLI::Validator Decimal(bool strip) {
  return CLI::Validator(
      [strip](std::string& s) -> std::string {
        // The largest 64-bit value, 18446744073709551615, has 20 digits. Leading zeros count
        // towards that limit, and signs or spaces are refused.
        if (s.empty() || s.size() > 20 || s.find_first_not_of("0123456789") != std::string::npos) {
          return "not a decimal number: " + s;
        }
        // strtoull reports overflow through errno and does not clear it on success, so a stale
        // ERANGE would reject a good number.
        errno = 0;
        (void)std::strtoull(s.c_str(), nullptr, 10);
        if (errno == ERANGE) return "out of range: " + s;
        // "0010" becomes "10". For "000" the search finds nothing, and the min keeps the last
        // digit, leaving "0".
        if (strip) s.erase(0, std::min(s.find_first_not_of('0'), s.size() - 1));
        return {};
      },
      "UINT");
}

}  // namespace

void Add(CLI::App* devtool) {
  // The options hold references to these fields, so the object must outlive this function; the
  // copy captured by the run callback keeps it alive.
  auto o = std::make_shared<Options>();
  CLI::App* app = command::Add(devtool, "qrcode", "Generate QR-code", {"qr"});
  app->group("");  // hidden
  app->add_option("--config", o->ConfigFile, "Config file")->capture_default_str();
  app->add_option("-t,--terminal-id", o->TerminalID, "TerminalID")->required();
  // A transform passes the stripped text on to the integer conversion, so "010" is stored as 10.
  app->add_option("-r,--receipt-seq", o->ReceiptSeq, "ReceiptSeq")->required()->transform(Decimal(true));
  app->add_option("-c,--date-time", o->DateTime, "DateTime (YYYYMMDDHHmmSS)")->required();
  // Only checked, since the sign stays text: "012345670123" reaches the generator with its leading
  // zero.
  app->add_option("-s,--fiscal-sign", o->FiscalSign, "FiscalSign")->required()->check(Decimal(false));
  app->add_option("-f,--format", o->Format, "Output format (txt, png)")->capture_default_str();
  app->add_option("--size", o->Size, "QR-code size")->capture_default_str();
  command::AcceptAnyArguments(app);
  command::SetRun(app, [o] { return Run(*o); });
}

}  // namespace quorvel::cmd::devtool::qrcode
