#include "orvane/composition/wiring/wiring.h"

#include <array>
#include <atomic>
#include <thread>

#include "orvane/api/app/app.h"
#include "orvane/bus/pubsub/tasks.h"
#include "orvane/common/lib/logger/logger.h"
#include "orvane/composition/processors/processors.h"
#include "orvane/errors/app/app.h"
#include "orvane/fm/app/app.h"
#include "orvane/legacy-api/app/app.h"
#include "orvane/processor/frame/app.h"
#include "orvane/sender/app/app.h"
#include "orvane/sender/handler/handler.h"
#include "orvane/test-server/service/key_service.h"

namespace orvane::composition::wiring {

namespace logger = ::orvane::common::lib::logger;
namespace pubsub = ::orvane::bus::pubsub;
namespace frame = ::orvane::processor::frame;

namespace {

using namespace std::chrono_literals;

// The processors in the order the test server starts them.
constexpr std::array<frame::Service, frame::kServiceCount> kProcessorOrder = {
    frame::Service::ZReport0,     frame::Service::ZReport1,     frame::Service::ZReport2,
    frame::Service::ShortReceipt0, frame::Service::ShortReceipt1, frame::Service::ShortReceipt2,
    frame::Service::FullReceipt4, frame::Service::FullReceipt5, frame::Service::FullReceipt6,
    frame::Service::FullReceipt7, frame::Service::FullReceipt8, frame::Service::FullReceipt9,
    frame::Service::FullReceipt10, frame::Service::FullReceipt20,
};

// How long `Start` waits for the bus services to subscribe.
constexpr auto kStartLimit = 10s;
// The end of a drain kept for the requests already sent on: after it the gateway's reads are
// cut (a fifth of the bound, at most this).
constexpr std::chrono::milliseconds kSentOnReserve = 1s;

}  // namespace

// The bus services' records; they live as long as their threads.
struct Operator::Services {
  ::orvane::api::app::App api;
  ::orvane::legacy_api::app::App legacyAPI;
  ::orvane::fm::app::App fm;
  ::orvane::sender::app::App sender;
  std::array<frame::App, frame::kServiceCount> processors;
  ::orvane::errors::app::App errorCollector;
};

errors::Result<std::unique_ptr<Operator>> Operator::Start(Settings s) {
  if (s.Bind.empty()) return errors::Errorf("bad listen value");
  if (s.Storage.empty()) return errors::Errorf("bad storage_dir value");
  if (!s.Listener) return errors::Errorf("no device listener");
  if (!s.Bus) s.Bus = service::NewLocalBus();
  if (!s.KeyService) s.KeyService = std::make_shared<service::KeyService>();
  if (!s.FMStateHandler) s.FMStateHandler = std::make_shared<service::FmStateHandler>();

  std::unique_ptr<Operator> op(new Operator(std::move(s)));
  const Settings& c = op->settings_;
  const std::shared_ptr<pubsub::Bus> buz = c.Bus;
  pubsub::Interrupt* const notifier = op->stop_.get();
  int services = 0;

  // 1: the device gateway. It starts accepting once the bus services have subscribed (below),
  // so that no device meets a gateway with nobody behind it: one that comes earlier waits in the
  // listen queue.
  auto gw = std::make_shared<::orvane::gw::app::App>();
  gw->Buz = buz;
  gw->MessageProcessDeadline = c.MessageProcessDeadline;
  gw->Bind = c.Bind;
  gw->ReadTimeout = c.ReadTimeout;
  gw->Listener = c.Listener;
  gw->AllowTestTerminalID = true;
  gw->MaxMessageSize = c.MaxMessageSize;
  gw->WriteTimeout = c.WriteTimeout;
  gw->MaxConnections = c.MaxConnections;
  op->gateway_ = gw;
  op->names_.push_back("gw");

  auto sv = std::make_shared<Services>();
  op->services_ = sv;

  // 2: the operator API.
  sv->api.Buz = buz;
  sv->api.MessageProcessDeadline = c.MessageProcessDeadline;
  sv->api.UseTasks = true;
  sv->api.KeyService = c.KeyService;
  sv->api.SyncStateHandler = c.SyncStateHandler;
  sv->api.Notifier = notifier;
  op->names_.push_back("api");
  op->threads_.emplace_back([sv] { sv->api.Run(); });
  ++services;

  // 3: the legacy API.
  sv->legacyAPI.Buz = buz;
  sv->legacyAPI.MessageProcessDeadline = c.MessageProcessDeadline;
  sv->legacyAPI.UseTasks = true;
  sv->legacyAPI.KeyService = c.KeyService;
  sv->legacyAPI.Notifier = notifier;
  op->names_.push_back("legacy-api");
  op->threads_.emplace_back([sv] { sv->legacyAPI.Run(); });
  ++services;

  // 4: the drive state service.
  sv->fm.Buz = buz;
  sv->fm.UseTasks = true;
  sv->fm.FMStateHandler = c.FMStateHandler;
  sv->fm.Notifier = notifier;
  op->names_.push_back("fm");
  op->threads_.emplace_back([sv] { sv->fm.Run(); });
  ++services;

  // 5: the file saver.
  sv->sender.Buz = buz;
  sv->sender.UseTasks = true;
  sv->sender.SaveFileHandler = std::make_shared<::orvane::sender::handler::SaveFileHandler>(c.Storage);
  sv->sender.Notifier = notifier;
  op->names_.push_back("sender");
  op->threads_.emplace_back([sv] { sv->sender.Run(); });
  ++services;

  // 6 to 19: the processors.
  const auto entries = ::orvane::composition::processors::Bound();
  for (std::size_t i = 0; i < kProcessorOrder.size(); ++i) {
    const frame::Service which = kProcessorOrder[i];
    if (auto complete = entries->Complete(which); !complete) {
      logger::Warnf("processor %v is not started: %v", frame::Name(which), complete.error());
      continue;
    }
    frame::App& p = sv->processors[i];
    p.Buz = buz;
    p.UseTasks = true;
    p.Service = which;
    p.Entries = entries;
    p.Notifier = notifier;
    op->names_.emplace_back(frame::Name(which));
    op->threads_.emplace_back([sv, i] {
      frame::App& app = sv->processors[i];
      if (auto r = app.Run(); !r) logger::Errorf("processor %v: %v", frame::Name(app.Service), r.error());
    });
    ++services;
  }

  // 20: the error collector.
  sv->errorCollector.Buz = buz;
  sv->errorCollector.ErrorsDir = c.Storage + "/errors";
  sv->errorCollector.Subjects = {"error.>"};
  sv->errorCollector.Notifier = notifier;
  op->names_.push_back("errors");
  op->threads_.emplace_back([sv] { sv->errorCollector.Run(); });
  ++services;

  const auto limit = std::chrono::steady_clock::now() + kStartLimit;
  while (notifier->Waiting() < services && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(1ms);
  }
  if (notifier->Waiting() < services) logger::Warnf("not every operator service has subscribed yet");
  op->threads_.emplace_back([gw] { gw->Run(); });
  return op;
}

Operator::~Operator() { Stop(); }

void Operator::StopAccepting() { settings_.Listener->Close(); }

bool Operator::Drain(std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const auto until = Clock::now() + timeout;
  // A connection waits for its bus reply, so the gateway goes first; the services serve on
  // meanwhile. What has not ended before the reserve at the end of the bound is hurried: reads
  // still going on are cut and nothing more is sent on, and the requests already sent on have
  // the reserve to end.
  const auto cut = until - std::min(timeout / 5, kSentOnReserve);
  auto till = [](Clock::time_point t) {
    return std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now()));
  };
  bool drained = gateway_->Wait(till(cut));
  if (!drained) {
    logger::Infof("requests still in flight: the device connections still reading are cut off");
    gateway_->CutReads();
    drained = gateway_->Wait(till(until));
  }
  // A bus message may start a service task of its own, so the bus and the service tasks are
  // asked again at the end.
  drained = settings_.Bus->Wait(till(until)) && drained;
  drained = pubsub::ServiceTasks().Wait(till(until)) && drained;
  drained = settings_.Bus->Wait(till(until)) && drained;
  return drained;
}

bool Operator::Retire(std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const auto until = Clock::now() + timeout;
  auto left = [&] {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()));
  };
  bool gone = gateway_->Retire(left());
  gone = settings_.Bus->Retire(left()) && gone;
  gone = pubsub::ServiceTasks().Retire(left()) && gone;
  return gone;
}

void Operator::Stop() {
  if (stopped_) return;
  stopped_ = true;
  StopAccepting();
  // A service still subscribing (a start that gave up waiting for it) takes its epoch after a
  // single notice and would miss it: notify again until every service thread has returned.
  std::atomic<bool> joined{false};
  std::thread nudge([this, &joined] {
    while (!joined.load()) {
      stop_->Notify();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  joined = true;
  nudge.join();
}

}  // namespace orvane::composition::wiring
