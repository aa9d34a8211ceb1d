#include "orvane/legacy-api/app/app.h"

#include "orvane/api/validator/validator.h"
#include "orvane/common/lib/logger/logger.h"
#include "orvane/common/lib/metrics/http.h"
#include "orvane/common/lib/metrics/metrics.h"
#include "orvane/legacy-api/handler/handler.h"

namespace orvane::legacy_api::app {

namespace bus = ::orvane::bus::bus;
namespace logger = ::orvane::common::lib::logger;
namespace metrics = ::orvane::common::lib::metrics;
namespace validator = ::orvane::api::validator;

namespace {
// Defined at program start, as every service's duration histogram.
[[maybe_unused]] metrics::Family& kDuration = metrics::MethodDuration();
// The deadline of the validation service's state requests.
constexpr std::chrono::milliseconds kValidationDeadline = std::chrono::seconds(5);
}  // namespace

void App::sendResponse(const pubsub::MessagePtr& req, const bus::LegacyMessage* reply, const errors::Error* err) const {
  auto msg = Buz->Message("");
  if (err) msg->AddHeader("error", err->Text());
  if (reply) {
    if (auto body = bus::Marshal(*reply); !body) {
      msg->AddHeader("error", body.error().Text());
      logger::Warnf("failed to marshal data: %v", body.error());
    } else {
      msg->SetBody(std::move(*body));
    }
  }
  if (auto r = req->Respond(msg); !r) logger::Warnf("failed to reply to nats: %v", r.error());
}

void App::handle(const pubsub::MessagePtr& m) const {
  const auto start = std::chrono::steady_clock::now();
  const std::string id = m->GetHeader("id");
  logger::Tracef("request id: %v", id);
  auto req = bus::Unmarshal<bus::LegacyMessage>(m->GetBody());
  if (!req) {
    logger::Warnf("failed to unmarshal data: %v", req.error());
    sendResponse(m, nullptr, &req.error());
  } else {
    const handler::LegacyMessageRequestHandler h{.buz = Buz,
                                                 .clientTcpAddress = m->GetHeader("client-tcp-addr"),
                                                 .fks = KeyService,
                                                 .messageProcessDeadline = MessageProcessDeadline};
    auto rep = h.Handle(id, *req);
    if (rep) {
      sendResponse(m, &*rep, nullptr);
    } else {
      sendResponse(m, nullptr, &rep.error());
    }
  }
  metrics::MethodDuration().ObserveDuration({"process_message"}, std::chrono::steady_clock::now() - start);
}

void App::message3RequestMsg(const pubsub::MessagePtr& m) const { handle(m); }
void App::message4RequestMsg(const pubsub::MessagePtr& m) const { handle(m); }

void App::Run() {
  pubsub::RunSettings s;
  s.Buz = Buz;
  s.UseTasks = UseTasks;
  s.UseQueue = UseQueue;
  s.QueueName = QueueName;
  s.Pingable = Pingable;
  s.AllBinds = AllBinds;
  s.Notifier = Notifier;
  if (!Metrics.empty() || !Validation.empty()) {
    s.StartMetrics = [this](pubsub::Binds& binds) {
      if (!Metrics.empty()) {
        binds["metrics"] = Metrics;
        metrics::StartMetrics(Metrics);
      }
      if (!Validation.empty()) {
        binds["validation"] = Validation;
        validator::StartValidation(Validation, KeyService, Buz, kValidationDeadline);
      }
    };
  }
  s.Subscribe = [this](pubsub::SubscribtionInfo& info) {
    info.AddSubscription("message4.request", [this](const pubsub::MessagePtr& m) { message4RequestMsg(m); });
    info.AddSubscription("message3.request", [this](const pubsub::MessagePtr& m) { message3RequestMsg(m); });
  };
  pubsub::Run(s);
}

}  // namespace orvane::legacy_api::app
