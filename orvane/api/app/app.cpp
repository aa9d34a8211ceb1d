#include "orvane/api/app/app.h"

#include "orvane/api/handler/handler.h"
#include "orvane/api/validator/validator.h"
#include "orvane/common/lib/logger/logger.h"
#include "orvane/common/lib/metrics/http.h"
#include "orvane/common/lib/metrics/metrics.h"

namespace orvane::api::app {

namespace bus = ::orvane::bus::bus;
namespace errors = ::orvane::common::lib::errors;
namespace logger = ::orvane::common::lib::logger;
namespace metrics = ::orvane::common::lib::metrics;

namespace {
// The program-start definition of the shared duration histogram.
[[maybe_unused]] metrics::Family& kDuration = metrics::MethodDuration();
// How long a validation check waits for the drive state.
constexpr std::chrono::milliseconds kValidationDeadline = std::chrono::seconds(5);
}  // namespace

void App::message6RequestMsg(const pubsub::MessagePtr& m) const { requestMsg(m); }
void App::message5RequestMsg(const pubsub::MessagePtr& m) const { requestMsg(m); }

void App::requestMsg(const pubsub::MessagePtr& m) const {
  const auto start = std::chrono::steady_clock::now();
  const std::string id = m->GetHeader("id");
  logger::Tracef("request id: %v", id);
  if (auto req = bus::Unmarshal<bus::Request>(m->GetBody()); !req) {
    logger::Warnf("failed to unmarshal data: %v", req.error());
    sendResponse(m, std::nullopt, req.error());
  } else {
    const handler::MessageRequestHandler h{
        .buz = Buz,
        .clientTcpAddress = m->GetHeader("client-tcp-addr"),
        .fks = KeyService,
        .messageProcessDeadline = MessageProcessDeadline,
        .syncStateHandler = SyncStateHandler,
        .fmStateHandler = FMStateHandler,
    };
    auto response = h.Handle(id, *req);
    if (response) {
      sendResponse(m, std::move(*response), {});
    } else {
      sendResponse(m, std::nullopt, response.error());
    }
  }
  metrics::MethodDuration().ObserveDuration({"process_message"}, std::chrono::steady_clock::now() - start);
}

void App::sendResponse(const pubsub::MessagePtr& m, const std::optional<bus::Response>& response,
                       const errors::Error& err) const {
  auto reply = Buz->Message("");
  if (!err.IsNil()) reply->AddHeader("error", err.Text());
  if (response) {
    if (auto body = bus::Marshal(*response); !body) {
      reply->AddHeader("error", body.error().Text());
      logger::Warnf("failed to marshal data: %v", body.error());
    } else {
      reply->SetBody(std::move(*body));
    }
  }
  if (auto r = m->Respond(reply); !r) logger::Warnf("failed to reply to nats: %v", r.error());
}

void App::Run() {
  pubsub::Interrupt& notifier = Notifier ? *Notifier : pubsub::Interrupts();
  const std::uint64_t epoch = notifier.Epoch();
  pubsub::Binds own;
  pubsub::Binds& binds = AllBinds ? *AllBinds : own;
  if (!Metrics.empty()) {
    binds["metrics"] = Metrics;
    metrics::StartMetrics(Metrics);
  }
  if (!Validation.empty()) {
    binds["validation"] = Validation;
    validator::StartValidation(Validation, KeyService, Buz, kValidationDeadline);
  }
  if (FMStateManage) {
    FMStateHandler = std::make_shared<handler::FMStateHandler>(Buz);
    SyncStateHandler = handler::SyncStateHook(FMStateHandler);
  }

  auto requests = pubsub::NewSubscribtionInfo(Buz, UseTasks, UseQueue, QueueName);
  requests.AddSubscription("message6.request", [this](const pubsub::MessagePtr& m) { message6RequestMsg(m); });
  requests.AddSubscription("message5.request", [this](const pubsub::MessagePtr& m) { message5RequestMsg(m); });
  if (Pingable) requests.AddPongSubscription(binds);
  requests.Print();

  std::optional<pubsub::SubscribtionInfo> locks;
  if (FMStateManage) {
    locks.emplace(pubsub::NewSubscribtionInfo(Buz, UseTasks, false, ""));
    const auto table = FMStateHandler;
    locks->AddSubscription("fm.state.set.lock.*", [table](const pubsub::MessagePtr& m) { table->SetLockMsg(m); });
    locks->AddSubscription("fm.state.set.unlock.*", [table](const pubsub::MessagePtr& m) { table->SetUnlockMsg(m); });
    locks->AddSubscription("fm.state.unset.*", [table](const pubsub::MessagePtr& m) { table->UnsetMsg(m); });
    locks->AddSubscription("fm.posunlock.set.*", [table](const pubsub::MessagePtr& m) { table->POSUnlockMsg(m); });
    locks->AddSubscription("fm.posunlock.unset.*",
                           [table](const pubsub::MessagePtr& m) { table->UnsetPOSUnlockMsg(m); });
    locks->Print();
  }

  notifier.Wait(epoch);
  requests.Unsubscribe();
  if (locks) locks->Unsubscribe();
}

}  // namespace orvane::api::app
