// Small helpers over the command-line parser: every command of the tree is a CLI::App with a
// run function that returns an error record instead of throwing.
//
// Ownership: apps are owned by their parent app; run functions are kept in a process-wide table
// filled at start-up, before parsing, from the main thread only.
#pragma once

#include <CLI/CLI.hpp>

#include <functional>
#include <initializer_list>
#include <memory>
#include <string_view>

#include "orvane/common/lib/errors/errors.h"

namespace quorvel::cmd::command {

namespace errors = orvane::common::lib::errors;

using RunFunc = std::function<errors::Result<void>()>;

// Adds a child command with its one-line description and aliases.
CLI::App* Add(CLI::App* parent, std::string_view name, std::string_view description,
              std::initializer_list<std::string_view> aliases = {});
// Sets what the command does when it is the one chosen on the command line.
void SetRun(CLI::App* app, RunFunc run);
// Lets a command take any positional arguments and ignore them (tools whose argument count is
// not checked); unknown options are still refused. A name of a child command is still that
// command, never an argument.
void AcceptAnyArguments(CLI::App* app);
// Adds a group of commands below `parent` (fiscal-drive, tls, receipt, tlv): it takes any
// arguments, and called without a subcommand (or with a word that names none) it prints
// nothing and ends with status 0.
CLI::App* AddGroup(CLI::App* parent, std::string_view name, std::string_view description,
                   std::initializer_list<std::string_view> aliases = {});
// Adds the built-in help command to the root: "help" shows the root's help, "help COMMAND..."
// the help of that command (names or aliases, one per level), on standard output; an unknown
// name is refused like running it would be. Help texts list child commands alphabetically.
void AddHelp(CLI::App* root);
// A group of commands (admin, devtool) made before the root: its commands hang below `App()`
// at start-up, then `Attach` puts the group under the root, once. Like `AddGroup`, it takes any
// arguments, and called without a subcommand it prints nothing and ends with status 0.
class Group {
 public:
  Group(std::string_view name, std::string_view description, std::string_view alias);
  CLI::App* App() const { return app_.get(); }
  void Attach(CLI::App* root) const { root->add_subcommand(app_); }

 private:
  std::shared_ptr<CLI::App> app_;
};

// Parses argv against the tree under `root` and runs the chosen command. Parser errors and
// errors the command returns are reported as "Error: ..." with the usage on standard error,
// then written in detailed form ("%+v\n") on standard output; the result is the exit status.
int Run(CLI::App& root, int argc, const char* const* argv);

}  // namespace quorvel::cmd::command
