// The `devtool` group (alias dev, "Developer tools"): developer utilities hang below it.
//
// A tool registers itself with `Group()` as its parent at program start, before `Attach` puts
// the group under the root (leaves first, then groups, as the root's registration order
// goes). Called alone the group prints nothing and ends with status 0.
//
// Thread safety: start-up only, from the main thread.
#pragma once

#include <CLI/CLI.hpp>

namespace quorvel::cmd::devtool {

// The group, made on first use; lives for the process.
CLI::App* Group();
// Puts the group under `root`; once per process.
void Attach(CLI::App* root);

}  // namespace quorvel::cmd::devtool
