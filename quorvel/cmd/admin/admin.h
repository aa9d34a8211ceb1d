// The `admin` group (alias adm, "Administrator tools"): drive and TLS commands hang below it.
//
// A command registers itself with `Group()` as its parent at program start, before `Attach`
// puts the group under the root. Called alone the group prints nothing and ends with status 0.
// Shared tool options are in quorvel/cmd/devtool/options.h.
//
// Thread safety: start-up only, from the main thread.
#pragma once

#include <CLI/CLI.hpp>

namespace quorvel::cmd::admin {

// The group, made on first use; lives for the process.
CLI::App* Group();
// Puts the group under `root`; once per process.
void Attach(CLI::App* root);

}  // namespace quorvel::cmd::admin
