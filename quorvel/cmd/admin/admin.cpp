#include "quorvel/cmd/admin/admin.h"

#include <memory>

namespace quorvel::cmd::admin {
namespace {

std::shared_ptr<CLI::App>& Shared() {
  static std::shared_ptr<CLI::App> group = [] {
    auto app = std::make_shared<CLI::App>("Administrator tools", "admin");
    app->alias("adm");
    app->require_subcommand(0, 1);
    return app;
  }();
  return group;
}

}  // namespace

CLI::App* Group() { return Shared().get(); }

void Attach(CLI::App* root) { root->add_subcommand(Shared()); }

}  // namespace quorvel::cmd::admin
