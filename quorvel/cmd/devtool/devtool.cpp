/*
 * Builds the developer command group on first use, so tools can register under it whatever the
 * order of static initialisation.
 */
#include "quorvel/cmd/devtool/devtool.h"

#include "quorvel/cmd/command/command.h"

namespace quorvel::cmd::devtool {
namespace {

const command::Group& Shared() {
  static const command::Group group("devtool", "Developer tools", "dev");
  return group;
}

}  // namespace

CLI::App* Group() { return Shared().App(); }

void Attach(CLI::App* root) { Shared().Attach(root); }

}  // namespace quorvel::cmd::devtool
