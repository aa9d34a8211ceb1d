#include "quorvel/cmd/command/command.h"

#include <algorithm>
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

// The built-in help command and the command names given to it.
CLI::App*& HelpApp() {
  static CLI::App* help = nullptr;
  return help;
}
std::vector<std::string>& HelpTopic() {
  static std::vector<std::string> topic;
  return topic;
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

// The parser's help layout with child commands listed alphabetically (each group in order of
// first appearance, as the parser does).
class SortedFormatter : public CLI::Formatter {
 public:
  std::string make_subcommands(const CLI::App* app, CLI::AppFormatMode mode) const override {
    std::vector<std::string> groups;
    for (const CLI::App* sub : app->get_subcommands({})) {
      const std::string& g = sub->get_group();
      if (sub->get_name().empty() || g.empty()) continue;
      if (std::find(groups.begin(), groups.end(), g) == groups.end()) groups.push_back(g);
    }
    std::string out;
    for (const std::string& g : groups) {
      auto subs = app->get_subcommands([&](const CLI::App* sub) { return sub->get_group() == g && !sub->get_name().empty(); });
      std::sort(subs.begin(), subs.end(), [](const CLI::App* a, const CLI::App* b) { return a->get_name() < b->get_name(); });
      out += "\n" + g + ":\n";
      for (const CLI::App* sub : subs) {
        out += mode == CLI::AppFormatMode::All ? sub->help(sub->get_name(), CLI::AppFormatMode::Sub) + "\n"
                                               : make_subcommand(sub);
      }
    }
    return out;
  }
};

// Runs the help command: the help text of the command named by `HelpTopic()` on standard
// output, or the parser's failure for a name that is not a command.
int RunHelp(CLI::App& root, CLI::App& help) {
  CLI::App* app = &root;
  std::string path = root.get_name();
  for (const std::string& name : HelpTopic()) {
    CLI::App* next = nullptr;
    try {
      if (!name.empty()) next = app->get_subcommand(name);
    } catch (const CLI::OptionNotFound&) {
    }
    if (next == nullptr) {
      return ParseFail(help, orvane::common::lib::format::Sprintf("unknown command %q for %q", name, path));
    }
    app = next;
    path += " " + app->get_name();
  }
  // Formatted directly: `help()` of the root would follow the chosen command, this one.
  std::fputs(app->get_formatter()->make_help(app, path, CLI::AppFormatMode::Normal).c_str(), stdout);
  std::fflush(stdout);
  return 0;
}

// Gives every command of the tree the sorted layout (groups made apart from the root included).
void SetFormatter(CLI::App* app, const std::shared_ptr<CLI::FormatterBase>& fmt) {
  app->formatter(fmt);
  for (CLI::App* sub : app->get_subcommands({})) SetFormatter(sub, fmt);
}

}  // namespace

Group::Group(std::string_view name, std::string_view description, std::string_view alias)
    : app_(std::make_shared<CLI::App>(std::string(description), std::string(name))) {
  app_->alias(std::string(alias));
  app_->require_subcommand(0, 1);
  AcceptAnyArguments(app_.get());
}

CLI::App* Add(CLI::App* parent, std::string_view name, std::string_view description,
              std::initializer_list<std::string_view> aliases) {
  CLI::App* app = parent->add_subcommand(std::string(name), std::string(description));
  for (auto a : aliases) app->alias(std::string(a));
  app->require_subcommand(0, 1);
  return app;
}

CLI::App* AddGroup(CLI::App* parent, std::string_view name, std::string_view description,
                   std::initializer_list<std::string_view> aliases) {
  CLI::App* app = Add(parent, name, description, aliases);
  AcceptAnyArguments(app);
  return app;
}

void SetRun(CLI::App* app, RunFunc run) { Runs()[app] = std::move(run); }

void AcceptAnyArguments(CLI::App* app) {
  app->add_option_function<std::vector<std::string>>("arguments", [](const std::vector<std::string>&) {})
      ->group("");  // hidden: left out of the help's lists
}

void AddHelp(CLI::App* root) {
  CLI::App* help = root->add_subcommand("help", "Help about any command");
  help->add_option("command", HelpTopic(), "The command to show the help of");
  HelpApp() = help;
}

int Run(CLI::App& root, int argc, const char* const* argv) {
  SetFormatter(&root, std::make_shared<SortedFormatter>());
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
  if (app == HelpApp()) return RunHelp(root, *app);
  auto it = Runs().find(app);
  if (it == Runs().end()) return 0;
  auto res = it->second();
  if (!res) return Fail(*app, res.error().Text(), orvane::common::lib::format::Sprintf("%+v", res.error()));
  return 0;
}

}  // namespace quorvel::cmd::command
