/*
 * Assembles the command tree and passes the program's arguments to the shared runner, whose return
 * value becomes the exit status. Leaf commands are first added to the admin and devtool group
 * objects, and those groups then join the root beside version, api and help. The root lives on the
 * stack of Execute, so pointers to it are valid only while that call runs.
 */
#include "quorvel/cmd/root.h"

#include "orvane/common/lib/logger/logger.h"
#include "quorvel/buildtime/buildtime.h"
#include "quorvel/cmd/admin/admin.h"
#include "quorvel/cmd/admin/fiscal_drive/fiscal_drive.h"
#include "quorvel/cmd/admin/tls/tls.h"
#include "quorvel/cmd/api/api.h"
#include "quorvel/cmd/command/command.h"
#include "quorvel/cmd/devtool/apdu_log_parser/apdu_log_parser.h"
#include "quorvel/cmd/devtool/devtool.h"
#include "quorvel/cmd/devtool/dump_fiscal_drive/dump_fiscal_drive.h"
#include "quorvel/cmd/devtool/fiscal_drive_connected/fiscal_drive_connected.h"
#include "quorvel/cmd/devtool/fiscal_drive_emulator/fiscal_drive_emulator.h"
#include "quorvel/cmd/devtool/qrcode/qrcode.h"
#include "quorvel/cmd/devtool/receipt/receipt.h"
#include "quorvel/cmd/devtool/test_fiscal_drive/test_fiscal_drive.h"
#include "quorvel/cmd/devtool/test_server/test_server.h"
#include "quorvel/cmd/devtool/tlv/tlv.h"

namespace quorvel::cmd {
namespace {

namespace logger = orvane::common::lib::logger;
namespace errors = orvane::common::lib::errors;

void AddVersion(CLI::App* root) {
  CLI::App* version = command::Add(root, "version", "Print the version number");
  // Stray words, as in "version a b c", are accepted and ignored, while an unknown option such as
  // --nosuch is still an error.
  command::AcceptAnyArguments(version);
  command::SetRun(version, []() -> errors::Result<void> {
    // Going through the logger puts these lines on standard error with a level=info prefix.
    logger::Infof("Version: %v", buildtime::AppVersion);
    logger::Infof("Commit: %v", buildtime::GitCommit);
    return {};
  });
}

}  // namespace

int Execute(int argc, const char* const* argv) {
  CLI::App root("Quorvel is a REST-API bridge between fiscal-drive and POS application", "quorvel");
  // A minimum of zero lets a bare call succeed with status 0; at most one command may follow the
  // root.
  root.require_subcommand(0, 1);
  // Registration order of the tree: leaves under their groups first, then the groups under the root.
  admin::fiscal_drive::Add(admin::Group());
  admin::tls::Add(admin::Group());
  devtool::fiscal_drive_emulator::Add(devtool::Group());
  devtool::fiscal_drive_connected::Add(devtool::Group());
  devtool::apdu_log_parser::Add(devtool::Group());
  devtool::qrcode::Add(devtool::Group());
  devtool::receipt::Add(devtool::Group());
  devtool::tlv::Add(devtool::Group());
  devtool::dump_fiscal_drive::Add(devtool::Group());
  devtool::test_fiscal_drive::Add(devtool::Group());
  devtool::test_server::Add(devtool::Group());
  AddVersion(&root);
  api::Add(&root);
  devtool::Attach(&root);
  admin::Attach(&root);
  command::AddHelp(&root);
  return command::Run(root, argc, argv);
}

}  // namespace quorvel::cmd
