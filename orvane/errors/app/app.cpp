#include "orvane/errors/app/app.h"

#include "orvane/common/lib/logger/logger.h"

namespace orvane::errors::app {

namespace errors = ::orvane::common::lib::errors;
namespace logger = ::orvane::common::lib::logger;

namespace {

bool HasControl(std::string_view s) {
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return true;
  }
  return false;
}

}  // namespace

void App::errorSaveMsg(const pubsub::MessagePtr& m) const {
  logger::Tracef("%v", "error subject: " + m->GetSubject());
  const std::string path = m->GetHeader("trace-file-path");
  if (path.empty()) {
    logger::Warnf("trace-file-path is not set");
    return;
  }
  if (path.find("..") != std::string::npos) {
    logger::Warnf("trace-file-path contains [..]");
    return;
  }
  if (path.starts_with("/")) {
    logger::Warnf("trace-file-path starts with [/]");
    return;
  }
  if (HasControl(path)) {
    logger::Warnf("trace-file-path contains control characters");
    return;
  }
  logger::Tracef("%v", "trace file: " + path);
  if (auto r = seh->Handle(path, m->GetHeader("client-tcp-addr"), m->GetHeaders("error"), m->GetBody()); !r) {
    logger::Warnf("failed to save error data: %v", r.error());
  }
}

void App::Run() {
  seh.emplace(handler::NewSaveErrorHandler(ErrorsDir));
  pubsub::RunSettings s;
  s.Buz = Buz;
  s.Pingable = Pingable;
  s.AllBinds = AllBinds;
  s.Notifier = Notifier;
  s.Subscribe = [this](pubsub::SubscribtionInfo& info) {
    for (const auto& subject : Subjects) {
      info.AddSubscription(subject, [this](const pubsub::MessagePtr& m) { errorSaveMsg(m); });
    }
  };
  pubsub::Run(s);
}

}  // namespace orvane::errors::app
