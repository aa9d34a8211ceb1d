/*
 * Registers the fiscal-drive group and its two commands on the admin parser. Each command's
 * options live in a shared_ptr that its run step also holds, because parsing fills them and the
 * callback reads them only after Add has returned. Both run steps report success to the parser;
 * their failures are logged or end the process.
 */
#include "quorvel/cmd/admin/fiscal_drive/fiscal_drive.h"

#include <memory>

#include "quorvel/cmd/command/command.h"
#include "quorvel/cmd/devtool/options.h"

namespace quorvel::cmd::admin::fiscal_drive {

void Add(CLI::App* admin) {
  CLI::App* fd = command::AddGroup(admin, "fiscal-drive", "Fiscal drive commands", {"fd"});

  auto connect = std::make_shared<ConnectOptions>();
  CLI::App* c = command::Add(fd, "connect", "Connect Fiscal drive to Remote Terminal");
  c->group("");  // hidden
  command::AcceptAnyArguments(c);
  c->add_option("--address", connect->Address, "Remote Terminal address");
  c->add_option("--key", connect->Key, "Key file");
  c->add_option("--password", connect->Password,
                "Key file password (default: asked for on a terminal, else the key file's name)");
  devtool::AddLogLevel(c, &connect->LogLevel);
  devtool::AddSmartCardAPI(c, &connect->SmartCardAPI);
  command::SetRun(c, [connect, c]() -> errors::Result<void> {
    ConnectOptions o = *connect;
    // The count tells an empty --password from an absent one, which the string alone cannot do. It
    // is set on a copy, so the shared options stay as parsed.
    o.HasPassword = c->count("--password") > 0;
    RunConnect(std::move(o));
    return {};
  });

  auto list = std::make_shared<ListOptions>();
  CLI::App* l = command::Add(fd, "list", "List all connected Fiscal drives", {"la"});
  command::AcceptAnyArguments(l);
  devtool::AddSmartCardAPI(l, &list->SmartCardAPI);
  l->add_flag("-t,--first-short-output", list->FirstShortOutput, "Output only first connected fiscal drive's FactoryID");
  devtool::AddLogLevel(l, &list->LogLevel);
  command::SetRun(l, [list]() -> errors::Result<void> {
    RunList(*list, stdout);
    return {};
  });
}

}  // namespace quorvel::cmd::admin::fiscal_drive
