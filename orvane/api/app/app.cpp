/*
 * Takes each request message from decoding through one handler call to one reply, and gives the
 * bus runner the callbacks that lead there. `requestMsg` passes `sendResponse` either a response
 * or an error, so decode and handler failures reach the requester in the same form as a reply that
 * cannot be encoded. `Run` has to finish the lock table and its hook before it hands over to the
 * runner, because every request reads the hook from the shared record.
 */
#include "orvane/api/app/app.h"

#include "orvane/api/handler/handler.h"
#include "orvane/api/validator/validator.h"
#include "orvane/bus/bus/subjects.h"
#include "orvane/common/lib/logger/logger.h"
#include "orvane/common/lib/metrics/metrics.h"

namespace orvane::api::app {

namespace bus = ::orvane::bus::bus;
namespace runner = ::orvane::bus::runner;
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
  // Taken before decoding and read after the reply attempt, so the duration covers failed requests
  // as well as answered ones.
  const auto start = std::chrono::steady_clock::now();
  const std::string id = m->GetHeader("id");
  logger::Tracef("request id: %v", id);
  if (auto req = bus::Unmarshal<bus::Request>(m->GetBody()); !req) {
    logger::Warnf("failed to unmarshal data: %v", req.error());
    sendResponse(m, std::nullopt, req.error());
  } else {
    // Built per message because the client address comes from this message's header; the other
    // members come from the shared record.
    const handler::MessageRequestHandler h{
        .buz = Buz,
        .clientTcpAddress = m->GetHeader("client-tcp-addr"),
        .fks = KeyService,
        .messageProcessDeadline = MessageProcessDeadline,
        .syncStateHandler = SyncStateHandler,
        .fmStateHandler = FMStateHandler,
        .cut = Cut,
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
    // An encoding failure leaves the body unset and adds the error header, so the requester never
    // sees a partial response. The callers pass a response only with a nil error, which keeps the
    // header single.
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
  if (FMStateManage) {
    // The table comes first, since the hook is made from it; both must exist before the first
    // subscription.
    FMStateHandler = std::make_shared<handler::FMStateHandler>(Buz);
    SyncStateHandler = handler::SyncStateHook(FMStateHandler);
  }
  runner::Service own;
  own.Endpoints = {{"validation", Validation, [this](const std::string& address) {
                      validator::StartValidation(address, KeyService, Buz, kValidationDeadline);
                    }}};
  own.Subscribe = [this](pubsub::SubscribtionInfo& info) {
    info.AddSubscription(bus::kMessage6Request, [this](const pubsub::MessagePtr& m) { message6RequestMsg(m); });
    info.AddSubscription(bus::kMessage5Request, [this](const pubsub::MessagePtr& m) { message5RequestMsg(m); });
  };
  if (FMStateManage) {
    // The callbacks hold the table by shared pointer, so it lives as long as they do. The
    // subscriptions are unqueued because each service instance keeps its own table: a queue group
    // would hand a lock change to just one of them.
    own.AfterPing = [table = FMStateHandler](pubsub::SubscribtionInfo& info) {
      info.AddSubscriptionNoQueue(bus::kFMStateSetLock, [table](const pubsub::MessagePtr& m) { table->SetLockMsg(m); });
      info.AddSubscriptionNoQueue(bus::kFMStateSetUnlock,
                                  [table](const pubsub::MessagePtr& m) { table->SetUnlockMsg(m); });
      info.AddSubscriptionNoQueue(bus::kFMStateUnset, [table](const pubsub::MessagePtr& m) { table->UnsetMsg(m); });
      info.AddSubscriptionNoQueue(bus::kFMPOSUnlockSet,
                                  [table](const pubsub::MessagePtr& m) { table->POSUnlockMsg(m); });
      info.AddSubscriptionNoQueue(bus::kFMPOSUnlockUnset,
                                  [table](const pubsub::MessagePtr& m) { table->UnsetPOSUnlockMsg(m); });
    };
  }
  runner::Run(*this, own);
}

}  // namespace orvane::api::app
