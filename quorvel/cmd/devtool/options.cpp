/*
 * Registers the shared command-line options and offers a few start-up helpers. Functions with a
 * default store it in the caller's variable before adding the option, because capture_default_str
 * copies the value at that moment into the help text. Parsing later overwrites the variable, so
 * ApplyLogLevel belongs after it.
 */
#include "quorvel/cmd/devtool/options.h"

#include "orvane/common/lib/logger/logger.h"
#include "quorvel/buildtime/buildtime.h"

namespace quorvel::cmd::devtool {
namespace {

namespace logger = orvane::common::lib::logger;

// The range check rejects values such as "256" or "-1" as a parse error, so the caller's variable
// needs no further test.
CLI::Option* Unsigned8(CLI::App* app, const std::string& name, unsigned* v, const std::string& help) {
  return app->add_option(name, *v, help)->check(CLI::Range(0u, 255u))->capture_default_str();
}

}  // namespace

CLI::Option* AddLogLevel(CLI::App* app, unsigned* level) {
  *level = logger::InfoLevel;
  return Unsigned8(app, "-e,--log-level", level, std::string(logger::kLevelHelp));
}

void ApplyLogLevel(unsigned level) { logger::SetLevel(static_cast<int>(level)); }

CLI::Option* AddSmartCardAPI(CLI::App* app, int* api) {
  *api = 0;
  // No range check here: 2 parses without error, and the tool has to call ValidSmartCardAPI
  // itself.
  return app->add_option("--smartcard-api", *api, "SmartCardAPI (0 - WREN, 1 - VOLE)")->capture_default_str();
}

CLI::Option* AddFactoryID(CLI::App* app, std::string* factory_id) {
  // No default is stored, so without the option the variable keeps what the caller put there.
  return app->add_option("-f,--factory-id", *factory_id, "Connected Fiscal Drive FactoryID");
}

CLI::Option* AddEmulatorAddress(CLI::App* app, std::string* address) {
  return app->add_option("--use-fiscal-drive-emulator-address", *address,
                         "Use fiscal drive emulator running on TCP-address");
}

CLI::Option* AddTLSDir(CLI::App* app, std::string* dir) {
  *dir = "tls";
  return app->add_option("--tls-dir", *dir, "Directoy where TLS keys and certificates are stored")
      ->capture_default_str();
}

CLI::Option* AddValidYears(CLI::App* app, unsigned* years, unsigned def) {
  *years = def;
  return Unsigned8(app, "-y,--valid-years", years, "TLS certificate expiration after years");
}

void LogStartupLines() {
  logger::Infof("Version: %v", buildtime::AppVersion);
  logger::Infof("Commit: %v", buildtime::GitCommit);
}

std::string TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  // Cannot fail, since a non-space character was found above. For " \t a b \r\n", b is 3 and e is
  // 5, so three characters, "a b", remain.
  const size_t e = s.find_last_not_of(kSpace);
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace quorvel::cmd::devtool
