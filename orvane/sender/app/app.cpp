#include "orvane/sender/app/app.h"

#include "orvane/bus/bus/records.h"
#include "orvane/common/lib/logger/logger.h"
#include "orvane/common/lib/metrics/metrics.h"

namespace orvane::sender::app {

namespace bus = ::orvane::bus::bus;
namespace runner = ::orvane::bus::runner;
namespace errors = ::orvane::common::lib::errors;
namespace logger = ::orvane::common::lib::logger;
namespace metrics = ::orvane::common::lib::metrics;

namespace {
// The program-start definition of the shared duration histogram.
[[maybe_unused]] metrics::Family& kDuration = metrics::MethodDuration();
}  // namespace

void App::senderFileSaveMsg(const pubsub::MessagePtr& m) const {
  const auto start = std::chrono::steady_clock::now();
  logger::Tracef("request id: %v", m->GetHeader("id"));
  auto reply = Buz->Message("");
  auto req = bus::Unmarshal<bus::SaveFilesRequest>(m->GetBody());
  if (!req) {
    reply->AddHeader("error", req.error().Text());
    logger::Warnf("failed to unmarshal data: %v", req.error());
  } else if (auto saved = SaveFileHandler->Handle(*req); !saved) {
    reply->AddHeader("error", saved.error().Text());
  } else {
    if (SavedHandler) SavedHandler(saved->EncryptedFilePath, req->JsonFile);
    if (auto body = bus::Marshal(*saved); !body) {
      logger::Warnf("failed to marshal data: %v", body.error());
      reply->AddHeader("error", body.error().Text());
    } else {
      reply->SetBody(std::move(*body));
    }
  }
  if (auto r = m->Respond(reply); !r) logger::Warnf("failed to reply to nats: %v", r.error());
  metrics::MethodDuration().ObserveDuration({"sender_file_save"}, std::chrono::steady_clock::now() - start);
}

void App::Run() {
  runner::Service own;
  own.Subscribe = [this](pubsub::SubscribtionInfo& info) {
    info.AddSubscription("sender.file.save", [this](const pubsub::MessagePtr& m) { senderFileSaveMsg(m); });
  };
  runner::Run(*this, own);
}

}  // namespace orvane::sender::app
