#include "orvane/sender/app/app.h"

#include "orvane/bus/bus/records.h"
#include "orvane/common/lib/logger/logger.h"
#include "orvane/common/lib/metrics/http.h"
#include "orvane/common/lib/metrics/metrics.h"

namespace orvane::sender::app {

namespace bus = ::orvane::bus::bus;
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
  pubsub::RunSettings s;
  s.Buz = Buz;
  s.UseTasks = UseTasks;
  s.UseQueue = UseQueue;
  s.QueueName = QueueName;
  s.Pingable = Pingable;
  s.AllBinds = AllBinds;
  s.Notifier = Notifier;
  if (!Metrics.empty()) {
    s.StartMetrics = [this](pubsub::Binds& binds) {
      binds["metrics"] = Metrics;
      metrics::StartMetrics(Metrics);
    };
  }
  s.Subscribe = [this](pubsub::SubscribtionInfo& info) {
    info.AddSubscription("sender.file.save", [this](const pubsub::MessagePtr& m) { senderFileSaveMsg(m); });
  };
  pubsub::Run(s);
}

}  // namespace orvane::sender::app
