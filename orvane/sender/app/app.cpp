#include "orvane/sender/app/app.h"

#include <condition_variable>
#include <mutex>

#include "orvane/bus/bus/records.h"
#include "orvane/bus/bus/subjects.h"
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

using SavedFn = std::function<void(const std::string&, const std::vector<std::uint8_t>&)>;

void Serve(pubsub::Bus& buz, const handler::SaveFileHandler& saver, const SavedFn& saved_handler,
           const pubsub::MessagePtr& m) {
  const auto start = std::chrono::steady_clock::now();
  logger::Tracef("request id: %v", m->GetHeader("id"));
  auto reply = buz.Message("");
  auto req = bus::Unmarshal<bus::SaveFilesRequest>(m->GetBody());
  if (!req) {
    reply->AddHeader("error", req.error().Text());
    logger::Warnf("failed to unmarshal data: %v", req.error());
  } else if (auto saved = saver.Handle(*req); !saved) {
    reply->AddHeader("error", saved.error().Text());
  } else {
    if (saved_handler) saved_handler(saved->EncryptedFilePath, req->JsonFile);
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

// What the subscription's handler holds: its own share of the settings (so that a request
// delivered after `Run` returned touches nothing of the App) and the count of requests running.
struct Served {
  std::shared_ptr<pubsub::Bus> Buz;
  std::shared_ptr<handler::SaveFileHandler> Saver;
  SavedFn SavedHandler;
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;

  void operator()(const pubsub::MessagePtr& m) {
    {
      std::lock_guard lock(mu);
      ++running;
    }
    Serve(*Buz, *Saver, SavedHandler, m);
    std::lock_guard lock(mu);
    if (--running == 0) cv.notify_all();
  }
  // Until no request runs.
  void Wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [this] { return running == 0; });
  }
};
}  // namespace

void App::senderFileSaveMsg(const pubsub::MessagePtr& m) const { Serve(*Buz, *SaveFileHandler, SavedHandler, m); }

void App::Run() {
  SaveFileHandler->SweepHidden();
  auto served = std::make_shared<Served>();
  served->Buz = Buz;
  served->Saver = SaveFileHandler;
  served->SavedHandler = SavedHandler;
  runner::Service own;
  own.Subscribe = [served](pubsub::SubscribtionInfo& info) {
    info.AddSubscription(bus::kSenderFileSave, [served](const pubsub::MessagePtr& m) { (*served)(m); });
  };
  runner::Run(*this, own);
  // Unsubscribed: what still runs ends after its current write, leaving no hidden file, and a
  // request that comes late writes nothing.
  SaveFileHandler->Stop();
  served->Wait();
}

}  // namespace orvane::sender::app
