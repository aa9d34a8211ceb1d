// Options and conventions shared by the admin and developer tools. A tool has only the options
// it registers; each function adds one option to `app`, bound to the caller's variable (which
// must outlive parsing and the run step), and returns it.
//
// Output: results go to standard output, log lines to standard error; a returned error ends
// the process with status 1 through the root; a fatal log line ends it with status 1.
//
// Thread safety: start-up only, from the main thread.
#pragma once

#include <CLI/CLI.hpp>

#include <string>
#include <string_view>

namespace quorvel::cmd::devtool {

// -e, --log-level (unsigned 8-bit, default 4), the logger level help text.
CLI::Option* AddLogLevel(CLI::App* app, unsigned* level);
// Stores the option's value as the logger level.
void ApplyLogLevel(unsigned level);

// --smartcard-api (integer, default 0): "SmartCardAPI (0 - WREN, 1 - VOLE)". Tools accept only
// 0 and 1 and end with the fatal line kBadSmartCardAPI otherwise.
CLI::Option* AddSmartCardAPI(CLI::App* app, int* api);
inline constexpr std::string_view kBadSmartCardAPI = "bad smartcard-api value";
inline bool ValidSmartCardAPI(int api) { return api == 0 || api == 1; }

// -f, --factory-id (text): "Connected Fiscal Drive FactoryID".
CLI::Option* AddFactoryID(CLI::App* app, std::string* factory_id);
inline constexpr std::string_view kBadFactoryID = "bad factory_id value";

// --use-fiscal-drive-emulator-address (text): "Use fiscal drive emulator running on TCP-address".
CLI::Option* AddEmulatorAddress(CLI::App* app, std::string* address);

// --tls-dir (text, default "tls"): "Directoy where TLS keys and certificates are stored".
CLI::Option* AddTLSDir(CLI::App* app, std::string* dir);

// -y, --valid-years (unsigned 8-bit, default given): "TLS certificate expiration after years".
CLI::Option* AddValidYears(CLI::App* app, unsigned* years, unsigned def);

// Logs "Version: %v" and "Commit: %v" at info level (the start-up lines of the drive tools and
// the test server).
void LogStartupLines();

// The text without leading and trailing white space.
std::string TrimSpace(std::string_view s);

}  // namespace quorvel::cmd::devtool
