#include "orvane/composition/wiring/wiring.h"

#include <algorithm>
#include <array>
#include <functional>
#include <thread>

#include "orvane/api/app/app.h"
#include "orvane/bus/bus/subjects.h"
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
namespace fanout = ::orvane::bus::fanout;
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
// cut (a fifth of the bound, at most this); half-way through it the requests are cut.
constexpr std::chrono::milliseconds kSentOnReserve = 1s;

// After the cut, once every connection and store step has ended, how long the rest is given
// to end before the drain tells that work is left behind.
constexpr std::chrono::milliseconds kIdleAfterCut = 100ms;

using Clock = std::chrono::steady_clock;

std::chrono::milliseconds Left(Clock::time_point until) {
  return std::max(0ms, std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()));
}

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
  for (auto& stop : op->stops_) stop = std::make_unique<pubsub::Interrupt>();
  op->cut_ = std::make_shared<fanout::Cut>(kStoresAtOnce);
  // A service of stage `st` named `name`: its notifier, and its `Run` on a thread of its own.
  auto start = [&op](Stage st, std::string name, pubsub::Interrupt*& notifier, std::function<void()> run) {
    notifier = op->stops_[st].get();
    op->names_.push_back(std::move(name));
    op->threads_[st].emplace_back(std::move(run));
  };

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
  sv->api.Cut = op->cut_;
  start(kRequests, "api", sv->api.Notifier, [sv] { sv->api.Run(); });

  // 3: the legacy API.
  sv->legacyAPI.Buz = buz;
  sv->legacyAPI.MessageProcessDeadline = c.MessageProcessDeadline;
  sv->legacyAPI.UseTasks = true;
  sv->legacyAPI.KeyService = c.KeyService;
  sv->legacyAPI.Cut = op->cut_;
  start(kRequests, "legacy-api", sv->legacyAPI.Notifier, [sv] { sv->legacyAPI.Run(); });

  // 4: the drive state service.
  sv->fm.Buz = buz;
  sv->fm.UseTasks = true;
  sv->fm.FMStateHandler = c.FMStateHandler;
  start(kWork, "fm", sv->fm.Notifier, [sv] { sv->fm.Run(); });

  // 5: the file saver.
  sv->sender.Buz = buz;
  sv->sender.UseTasks = true;
  sv->sender.SaveFileHandler = std::make_shared<::orvane::sender::handler::SaveFileHandler>(c.Storage);
  start(kStore, "sender", sv->sender.Notifier, [sv] { sv->sender.Run(); });

  // 6 to 19: the processors, taking turns: as many at once as the process has processors.
  const auto entries = ::orvane::composition::processors::Bound();
  const auto turns = pubsub::Turns::New(pubsub::UsableProcessors());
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
    p.Turns = turns;
    start(kWork, std::string(frame::Name(which)), p.Notifier, [sv, i] {
      frame::App& app = sv->processors[i];
      if (auto r = app.Run(); !r) logger::Errorf("processor %v: %v", frame::Name(app.Service), r.error());
    });
  }

  // 20: the error collector.
  sv->errorCollector.Buz = buz;
  sv->errorCollector.ErrorsDir = c.Storage + "/errors";
  sv->errorCollector.Subjects = {std::string(::orvane::bus::bus::kErrorAll)};
  start(kErrors, "errors", sv->errorCollector.Notifier, [sv] { sv->errorCollector.Run(); });

  // Every service waits once it has subscribed.
  const auto limit = Clock::now() + kStartLimit;
  bool subscribed = true;
  for (int st = 0; st < kStages; ++st) {
    const int services = static_cast<int>(op->threads_[st].size());
    subscribed = op->stops_[st]->WaitWaiting(services, Left(limit)) && subscribed;
  }
  if (!subscribed) logger::Warnf("not every operator service has subscribed yet");
  op->gatewayThread_ = std::thread([gw] { gw->Run(); });
  return op;
}

Operator::~Operator() { Stop(); }

void Operator::StopAccepting() { settings_.Listener->Close(); }

bool Operator::Idle(Clock::time_point until) const {
  // A task may start others (connection -> bus handler -> service task -> bus handler ...):
  // asked in that order until one round finds all of them idle.
  for (;;) {
    bool waited = false;
    const auto idle = [&](int running, auto wait) {
      if (running == 0) return true;
      waited = true;
      return wait(Left(until));
    };
    if (!idle(gateway_->Running(), [&](auto t) { return gateway_->Wait(t); })) return false;
    if (!idle(settings_.Bus->Running(), [&](auto t) { return settings_.Bus->Wait(t); })) return false;
    if (!idle(pubsub::ServiceTasks().Running(), [&](auto t) { return pubsub::ServiceTasks().Wait(t); })) return false;
    if (!waited) return true;
  }
}

bool Operator::Drain(std::chrono::milliseconds timeout) {
  const auto until = Clock::now() + timeout;
  // A connection waits for its bus reply, so the gateway goes first; the services serve on
  // meanwhile. What has not ended before the reserve at the end of the bound is hurried: reads
  // still going on are cut and nothing more is sent on; half-way through the reserve the
  // requests that have not begun storing are cut; those storing finish.
  const auto reserve = std::min(timeout / 5, kSentOnReserve);
  if (Idle(until - reserve)) return true;
  logger::Infof("requests still in flight: the device connections still reading are cut off");
  gateway_->CutReads();
  if (Idle(until - reserve / 2)) return true;
  cut_->Give();
  const auto cutAt = Clock::now();
  logger::Infof("requests still in flight: those that have not begun storing their files are cut, nothing of them "
                "stored (%v device connections open, %v requests storing)",
                gateway_->Running(), cut_->Storing());
  // Each connection now ends as soon as its request has: at once, or after its store step.
  if (!gateway_->Wait(settings_.MessageProcessDeadline + settings_.WriteTimeout)) {
    logger::Warnf("device connections still running after the cut");
  }
  if (!cut_->WaitStores(settings_.MessageProcessDeadline)) logger::Warnf("store steps still running after the cut");
  logger::Infof("every device connection and every store step ended %v ms after the cut",
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - cutAt).count());
  // What still runs now is the work of the requests cut, which nobody waits for: a moment for
  // its last tasks to end, no more.
  return Idle(std::min(until, Clock::now() + kIdleAfterCut));
}

void Operator::EndStages(std::initializer_list<Stage> stages) {
  for (Stage st : stages) stops_[st]->Notify();
  for (Stage st : stages) {
    for (auto& t : threads_[st]) {
      if (t.joinable()) t.join();
    }
  }
}

void Operator::Stop() {
  if (stopped_) return;
  stopped_ = true;
  StopAccepting();
  if (gatewayThread_.joinable()) gatewayThread_.join();
  // The longest a connection can run: its reads, its bus request, its answer.
  const auto life = settings_.ReadTimeout + settings_.MessageProcessDeadline + settings_.WriteTimeout;
  if (!gateway_->Wait(life)) logger::Warnf("device connections still running: the services end anyway");
  for (int st = 0; st < kStages; ++st) EndStages({static_cast<Stage>(st)});
}

void Operator::StopWriters() {
  if (writersStopped_) return;
  writersStopped_ = true;
  StopAccepting();
  cut_->Give();
  if (!cut_->WaitStores(settings_.MessageProcessDeadline)) logger::Warnf("store steps still running after the cut");
  // Nothing calls the file saver any more; the error collector is ended although processors
  // may still report (their reports go unstored, as the process ends).
  EndStages({kStore, kErrors});
}

bool Operator::Retire(std::chrono::milliseconds timeout) {
  const auto until = Clock::now() + timeout;
  bool gone = gateway_->Retire(Left(until));
  gone = settings_.Bus->Retire(Left(until)) && gone;
  gone = pubsub::ServiceTasks().Retire(Left(until)) && gone;
  return gone;
}

}  // namespace orvane::composition::wiring
