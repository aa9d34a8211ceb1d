/*
 * Both functions forward to one function-local static group, so registering commands and attaching
 * to the root use the same object.
 */
#include "quorvel/cmd/admin/admin.h"

#include "quorvel/cmd/command/command.h"

namespace quorvel::cmd::admin {
namespace {

const command::Group& Shared() {
  static const command::Group group("admin", "Administrator tools", "adm");
  return group;
}

}  // namespace

CLI::App* Group() { return Shared().App(); }

void Attach(CLI::App* root) { Shared().Attach(root); }

}  // namespace quorvel::cmd::admin
