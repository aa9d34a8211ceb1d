/*
 * Checks a delivered report's headers, hands the report to the store and sorts the outcome into
 * stored, collision or other failure. `Run` makes the store, then starts the runner, whose
 * `Subscribe` callback ties the configured subjects to `errorSaveMsg`. Deliveries share the store,
 * which they use through a const method, and the collision counter.
 */
#include "orvane/errors/app/app.h"

#include <cerrno>
#include <cstdlib>

#include "orvane/common/lib/logger/logger.h"
#include "orvane/common/lib/osfile/osfile.h"

namespace orvane::errors::app {

namespace errors = ::orvane::common::lib::errors;
namespace runner = ::orvane::bus::runner;
namespace logger = ::orvane::common::lib::logger;
namespace osfile = ::orvane::common::lib::osfile;

// The static is set once, on the first call, so a caller that runs before this file's globals are
// initialised still gets a registered family.
metrics::Family& CollisionCount() {
  static metrics::Family* f = [] {
    auto r = metrics::Registry::Default().Counter("error_report_collision_count", "Error report collision count");
    if (!r) std::abort();  // a fixed, valid definition: cannot be refused
    return *r;
  }();
  return *f;
}

namespace {
// Defined at program start, before any report arrives, as every metric of the process.
[[maybe_unused]] metrics::Family& kCollisionCount = CollisionCount();

std::string Joined(const std::vector<std::string>& errs) {
  std::string out;
  for (const auto& e : errs) {
    if (!out.empty()) out += "; ";
    out += e;
  }
  return out;
}

bool HasControl(std::string_view s) {
  for (char c : s) {
    // Where `char` is signed, a byte from 0x80 up is negative and would compare below 0x20; the
    // cast keeps UTF-8 names allowed.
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
  const std::string client = m->GetHeader("client-tcp-addr");
  const std::vector<std::string> errs = m->GetHeaders("error");
  auto r = seh->Handle(path, client, errs, m->GetBody());
  if (r) return;
  std::shared_ptr<const osfile::PathError> pe;
  // A `PathError` with another errno, or an error without one such as a path outside the
  // directory, falls through to the warning.
  if (errors::As(r.error(), pe) && pe->Errno() == EEXIST) {
    // The path was handed out twice (or something was put there): the report there stays.
    CollisionCount().Inc({});
    logger::Errorf("error report not stored, its trace file exists: %v (client-tcp-addr %v, errors: %v)", path,
                   client, Joined(errs));
    return;
  }
  logger::Warnf("failed to save error data: %v", r.error());
}

void App::Run() {
  // `errorSaveMsg` dereferences `seh`, so the store must exist before the runner can deliver a
  // report.
  seh.emplace(handler::NewSaveErrorHandler(ErrorsDir));
  runner::Service own;
  own.Subscribe = [this](pubsub::SubscribtionInfo& info) {
    for (const auto& subject : Subjects) {
      info.AddSubscription(subject, [this](const pubsub::MessagePtr& m) { errorSaveMsg(m); });
    }
  };
  runner::Run(*this, own);
}

}  // namespace orvane::errors::app
