#include "quorvel/cmd/command/command.h"

#include <cstdio>
#include <iostream>
#include <map>

#include "orvane/common/lib/format/format.h"

namespace quorvel::cmd::command {
namespace {

std::map<const CLI::App*, RunFunc>& Runs() {
  static std::map<const CLI::App*, RunFunc> runs;
  return runs;
}

// The deepest command chosen on the command line.
CLI::App* Chosen(CLI::App& root) {
  CLI::App* app = &root;
  while (true) {
    auto subs = app->get_subcommands();
    if (subs.empty()) return app;
    app = subs.front();
  }
}

// Reports a failure: the parser's "Error:" line and usage on standard error, then the error on
// standard output (parser errors are plain texts; records print in their detailed form).
int Fail(CLI::App& app, const std::string& text, const std::string& detailed) {
  std::cerr << "Error: " << text << "\n" << app.help() << std::flush;
  std::fputs((detailed + "\n").c_str(), stdout);
  std::fflush(stdout);
  return 1;
}

int ParseFail(CLI::App& app, const std::string& text) { return Fail(app, text, text); }

}  // namespace

Group::Group(std::string_view name, std::string_view description, std::string_view alias)
    : app_(std::make_shared<CLI::App>(std::string(description), std::string(name))) {
  app_->alias(std::string(alias));
  app_->require_subcommand(0, 1);
}

CLI::App* Add(CLI::App* parent, std::string_view name, std::string_view description,
              std::initializer_list<std::string_view> aliases) {
  CLI::App* app = parent->add_subcommand(std::string(name), std::string(description));
  for (auto a : aliases) app->alias(std::string(a));
  app->require_subcommand(0, 1);
  return app;
}

void SetRun(CLI::App* app, RunFunc run) { Runs()[app] = std::move(run); }

int Run(CLI::App& root, int argc, const char* const* argv) {
  try {
    root.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return root.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return root.exit(e);
  } catch (const CLI::ExtrasError& e) {
    CLI::App* app = Chosen(root);
    auto extras = app->remaining();
    if (!app->get_subcommands({}).empty() && !extras.empty() && !extras.front().empty() &&
        extras.front()[0] != '-') {
      return ParseFail(*app, orvane::common::lib::format::Sprintf("unknown command %q for %q", extras.front(),
                                                                  app->get_name()));
    }
    return ParseFail(*app, e.what());
  } catch (const CLI::ParseError& e) {
    return ParseFail(*Chosen(root), e.what());
  }
  CLI::App* app = Chosen(root);
  auto it = Runs().find(app);
  if (it == Runs().end()) return 0;
  auto res = it->second();
  if (!res) return Fail(*app, res.error().Text(), orvane::common::lib::format::Sprintf("%+v", res.error()));
  return 0;
}

}  // namespace quorvel::cmd::command
