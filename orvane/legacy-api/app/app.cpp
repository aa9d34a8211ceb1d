/*
 * Carries a request from the bus to a handler and its outcome back. Both subscriptions lead to one
 * private method, which unmarshals the body, runs a handler built for that request and hands
 * either a reply or an error to the responder. No failure leaves this path as an exception-like
 * return: it becomes the reply's "error" header or a log line. The service's own endpoint and
 * subscriptions are passed to the bus runner, which drives the run.
 */
#include "orvane/legacy-api/app/app.h"

#include "orvane/api/validator/validator.h"
#include "orvane/bus/bus/subjects.h"
#include "orvane/common/lib/logger/logger.h"
#include "orvane/common/lib/metrics/metrics.h"
#include "orvane/legacy-api/handler/handler.h"

namespace orvane::legacy_api::app {

namespace bus = ::orvane::bus::bus;
namespace runner = ::orvane::bus::runner;
namespace logger = ::orvane::common::lib::logger;
namespace metrics = ::orvane::common::lib::metrics;
namespace validator = ::orvane::api::validator;

namespace {
// Defined at program start, as every service's duration histogram.
[[maybe_unused]] metrics::Family& kDuration = metrics::MethodDuration();
// The deadline of the validation service's state requests.
constexpr std::chrono::milliseconds kValidationDeadline = std::chrono::seconds(5);
}  // namespace

// A reply that cannot be marshalled turns into an "error" header too, so the requester still gets
// an answer instead of waiting for its deadline.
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
  // A failed send is only logged, since no other way back to the requester is left here.
  if (auto r = req->Respond(msg); !r) logger::Warnf("failed to reply to nats: %v", r.error());
}

// The clock starts before unmarshalling, so the observed time covers parsing, handling and the
// reply.
void App::handle(const pubsub::MessagePtr& m) const {
  const auto start = std::chrono::steady_clock::now();
  const std::string id = m->GetHeader("id");
  logger::Tracef("request id: %v", id);
  auto req = bus::Unmarshal<bus::LegacyMessage>(m->GetBody());
  if (!req) {
    logger::Warnf("failed to unmarshal data: %v", req.error());
    // The pointer refers into `req`, which outlives this synchronous call.
    sendResponse(m, nullptr, &req.error());
  } else {
    const handler::LegacyMessageRequestHandler h{.buz = Buz,
                                                 .clientTcpAddress = m->GetHeader("client-tcp-addr"),
                                                 .fks = KeyService,
                                                 .messageProcessDeadline = MessageProcessDeadline,
                                                 .cut = Cut};
    auto rep = h.Handle(id, *req);
    if (rep) {
      sendResponse(m, &*rep, nullptr);
    } else {
      sendResponse(m, nullptr, &rep.error());
    }
  }
  // Reached on all three outcomes, so malformed requests are counted as well. It runs after the
  // reply, so a requester can hold its answer before the count rises.
  metrics::MethodDuration().ObserveDuration({"process_message"}, std::chrono::steady_clock::now() - start);
}

void App::message3RequestMsg(const pubsub::MessagePtr& m) const { handle(m); }
void App::message4RequestMsg(const pubsub::MessagePtr& m) const { handle(m); }

void App::Run() {
  runner::Service own;
  own.Endpoints = {{"validation", Validation, [this](const std::string& address) {
                      validator::StartValidation(address, KeyService, Buz, kValidationDeadline);
                    }}};
  own.Subscribe = [this](pubsub::SubscribtionInfo& info) {
    // The app test compares the subscription log lines in this order, format 4 first.
    info.AddSubscription(bus::kMessage4Request, [this](const pubsub::MessagePtr& m) { message4RequestMsg(m); });
    info.AddSubscription(bus::kMessage3Request, [this](const pubsub::MessagePtr& m) { message3RequestMsg(m); });
  };
  runner::Run(*this, own);
}

}  // namespace orvane::legacy_api::app
