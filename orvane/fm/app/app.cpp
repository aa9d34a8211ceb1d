/*
 * Connects the drive-state store to the message bus. `Run` gives the runner a callback that
 * subscribes two subjects; each message goes to its handler, which takes the terminal ID from the
 * subject and calls `FMStateHandler`. A state question is answered with a body or an error header,
 * a flush gets no answer.
 */
#include "orvane/fm/app/app.h"

#include "orvane/bus/bus/records.h"
#include "orvane/bus/bus/subjects.h"
#include "orvane/common/lib/logger/logger.h"
#include "orvane/common/lib/metrics/metrics.h"
#include "orvane/fm/cacher/cacher.h"
#include "orvane/fm/storage/storage.h"

namespace orvane::fm::app {

namespace bus = ::orvane::bus::bus;
namespace runner = ::orvane::bus::runner;
namespace logger = ::orvane::common::lib::logger;
namespace metrics = ::orvane::common::lib::metrics;

namespace {
// The program-start definitions of the service's companion packages.
[[maybe_unused]] metrics::Family& kDuration = metrics::MethodDuration();
// `CacheOps` keeps its family in a function-local static, so this works whichever file's start-up
// code runs first.
[[maybe_unused]] metrics::Family& kCacheOps = storage::CacheOps();
}  // namespace

void App::fmInfoStateMsg(const pubsub::MessagePtr& m) const {
  const auto start = std::chrono::steady_clock::now();
  logger::Tracef("request id: %v", m->GetHeader("id"));
  const std::string tid = pubsub::TerminalIDFromSubject(*m);
  auto reply = Buz->Message("");
  auto state = FMStateHandler->HandleStateInfo(tid);
  if (!state) {
    // A failed lookup is still answered, so the caller need not wait for its timeout.
    reply->AddHeader("error", state.error().Text());
  } else if (auto body = bus::Marshal(*state); !body) {
    logger::Warnf("failed to marshal data: %v", body.error());
    reply->AddHeader("error", body.error().Text());
  } else {
    reply->SetBody(std::move(*body));
  }
  if (auto r = m->Respond(reply); !r) logger::Warnf("failed to reply to nats: %v", r.error());
  // Measured after `Respond`: the time includes sending, and a caller can hold the answer before
  // the count rises.
  metrics::MethodDuration().ObserveDuration({"fm_info_state"}, std::chrono::steady_clock::now() - start);
}

void App::fmFlushStateMsg(const pubsub::MessagePtr& m) const {
  FMStateHandler->HandleStateFlush(pubsub::TerminalIDFromSubject(*m));
}

void App::Run() {
  runner::Service own;
  own.AlwaysPing = true;
  own.Subscribe = [this](pubsub::SubscribtionInfo& info) {
    info.AddSubscription(bus::kFMInfoState, [this](const pubsub::MessagePtr& m) { fmInfoStateMsg(m); });
    // Without a queue group each subscribed instance gets the flush, not just one of them.
    info.AddSubscriptionNoQueue(bus::kFMFlushState, [this](const pubsub::MessagePtr& m) { fmFlushStateMsg(m); });
  };
  runner::Run(*this, own);
}

}  // namespace orvane::fm::app
