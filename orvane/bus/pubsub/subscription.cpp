/*
 * Ties a service's handlers to the bus and keeps count of the calls in progress, so that a service
 * can stop without leaving one half done. `Run` drives the order: it notes the notifier's epoch,
 * subscribes, blocks until an interrupt, unsubscribes, then waits for the count to reach zero. The
 * count lives in a `Flight` shared by the subscription object and its wrapped handlers. Pings are
 * answered through a plain subscription outside that count. Two helpers cut an id out of a subject
 * and make random request ids.
 */
#include "orvane/bus/pubsub/subscription.h"

#include <openssl/rand.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <random>

#include "orvane/bus/pubsub/tasks.h"
#include "orvane/common/lib/logger/logger.h"
#include "orvane/common/lib/receipt/timetext/timetext.h"

namespace orvane::bus::pubsub {

namespace logger = ::orvane::common::lib::logger;
namespace timetext = ::orvane::common::lib::receipt::timetext;

struct SubscribtionInfo::Flight {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  int handling = 0;

  void Begin() {
    std::lock_guard l(mu);
    ++handling;
  }
  void End() {
    std::lock_guard l(mu);
    // Only zero is announced, since `WaitHandled` waits for nothing else.
    if (--handling == 0) cv.notify_all();
  }
};

SubscribtionInfo::SubscribtionInfo(std::shared_ptr<Bus> buz, bool useTasks, bool useQueue, std::string queueName)
    : buz_(std::move(buz)),
      useTasks_(useTasks),
      useQueue_(useQueue),
      queueName_(std::move(queueName)),
      flight_(std::make_shared<Flight>()) {}

SubscribtionInfo NewSubscribtionInfo(std::shared_ptr<Bus> buz, bool useTasks, bool useQueue, std::string queueName) {
  return SubscribtionInfo(std::move(buz), useTasks, useQueue, std::move(queueName));
}

// Picks where the handler runs: through `turns_` if set, else on a service task if `useTasks_`,
// else on the thread that delivers. Both settings are copied into the wrapper here, so changing
// them later does not affect a subscription already added.
void SubscribtionInfo::Add(std::string_view subject, Handler handler, bool queue) {
  // Counted from the handler's call to its end, wherever it runs, its wait for a turn
  // included. A delivery sent before `Unsubscribe` that has not reached this call yet is the
  // bus's to wait for (its `Unsubscribe` returns after it).
  Handler wrapped = [h = std::move(handler), flight = flight_, tasks = useTasks_, turns = turns_](const MessagePtr& m) {
    flight->Begin();
    if (turns) {
      turns->Go([h, m, flight] {
        h(m);
        flight->End();
      });
      return;
    }
    if (tasks) {
      auto started = ServiceTasks().Go([h, m, flight] {
        h(m);
        flight->End();
      });
      if (started) return;
      // `h` and `m` were captured by copy, so both are still usable here: the message is handled
      // on the delivering thread, and the `End` below matches the `Begin` above.
      logger::Warnf("failed to handle message on %v on a thread of its own: %v", m->GetSubject(), started.error());
    }
    h(m);
    flight->End();
  };
  auto sub = queue ? buz_->QueueSubscribe(subject, queueName_, std::move(wrapped))
                   : buz_->Subscribe(subject, std::move(wrapped));
  if (!sub) {
    logger::Fatalf("%v", sub.error().Text());
    return;
  }
  subs_.push_back(std::move(*sub));
}

void SubscribtionInfo::AddSubscription(std::string_view subject, Handler handler) {
  Add(subject, std::move(handler), useQueue_);
}

// Passes false whatever `useQueue_` says, so this subject joins no queue group.
void SubscribtionInfo::AddSubscriptionNoQueue(std::string_view subject, Handler handler) {
  Add(subject, std::move(handler), false);
}

std::string PingTime(std::chrono::system_clock::time_point t) { return timetext::Nano(t); }

namespace {

// The path of the running executable.
errors::Result<std::string> Executable() {
  std::string buf(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return errors::Errorf("readlink /proc/self/exe: %v", std::string(std::strerror(errno)));
  // `readlink` adds no terminating NUL; its count gives the length of the path.
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

}  // namespace

void SubscribtionInfo::AddPongSubscription(const Binds& allBinds) {
  auto exe = Executable();
  if (!exe) {
    logger::Fatalf("%v", exe.error().Text());
    return;
  }
  std::weak_ptr<Bus> weak = buz_;  // the bus holds this handler: no owning loop back to it
  auto answer = [weak, name = BaseName(*exe), binds = allBinds](const MessagePtr&) {
    const std::string at = PingTime(std::chrono::system_clock::now());
    logger::Debugf("accepted ping");
    auto bus = weak.lock();
    if (!bus) return;
    auto pong = bus->Message(kPongSubject);
    pong->AddHeader("name", name).AddHeader("ping-accept-time", at);
    // `AddHeader` appends, so "binds" ends up with one value per bind, each as role@address.
    for (const auto& [role, address] : binds) pong->AddHeader("binds", role + "@" + address);
    if (auto sent = pong->Send(); !sent) logger::Debugf("failed to publish pong: %v", sent.error());
  };
  auto sub = buz_->Subscribe(kPingSubject, std::move(answer));
  if (!sub) {
    logger::Fatalf("%v", sub.error().Text());
    return;
  }
  subs_.push_back(std::move(*sub));
}

void SubscribtionInfo::Print() const {
  for (const auto& s : subs_) logger::Infof("subscription: %v", s->GetSubject());
}

void SubscribtionInfo::Unsubscribe() {
  for (const auto& s : subs_) (void)s->Unsubscribe();
}

int SubscribtionInfo::Handling() const {
  std::lock_guard l(flight_->mu);
  return flight_->handling;
}

void SubscribtionInfo::WaitHandled() const {
  std::unique_lock l(flight_->mu);
  flight_->cv.wait(l, [&] { return flight_->handling == 0; });
}

void Run(const RunSettings& settings) {
  Interrupt& notifier = settings.Notifier ? *settings.Notifier : Interrupts();
  // Taken before subscribing: if this is 0 and an interrupt during `Subscribe` makes it 1,
  // `Wait(0)` returns at once.
  const std::uint64_t epoch = notifier.Epoch();
  Binds own;
  Binds& binds = settings.AllBinds ? *settings.AllBinds : own;
  if (settings.StartMetrics) settings.StartMetrics(binds);
  auto info = NewSubscribtionInfo(settings.Buz, settings.UseTasks, settings.UseQueue, settings.QueueName);
  if (settings.Turns) info.TakeTurns(settings.Turns);
  if (settings.Subscribe) settings.Subscribe(info);
  // Copies `binds` into the ping handler, so it has to follow `StartMetrics`, which is handed the
  // same object to change.
  if (settings.Pingable) info.AddPongSubscription(binds);
  info.Print();
  notifier.Wait(epoch);
  info.Unsubscribe();
  // Must follow `Unsubscribe`: before it, the count could touch zero while further deliveries are
  // still coming.
  info.WaitHandled();
}

// Returns everything from the position of the pattern's first "*" to the subject's end:
// "fm.info.state.*" has it at 14, so "fm.info.state.T-1" gives "T-1". This relies on the text
// before the "*" being the same in both.
std::string TerminalIDFromSubject(const Message& m) {
  const auto sub = m.GetSubscription();
  if (!sub) return "";
  const std::string pattern = sub->GetSubject();
  const std::string subject = m.GetSubject();
  const auto star = pattern.find('*');
  if (star == std::string::npos || star > subject.size()) return "";
  return subject.substr(star);
}

std::string NewRequestID() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    std::random_device rd;  // a log id, not a secret: any randomness will do
    for (auto& c : b) c = static_cast<unsigned char>(rd());
  }
  // Sets the UUID version 4 and variant bits: 0xab becomes 0x4b here, and 0xff in `b[8]` becomes
  // 0xbf.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 15];
  }
  return out;
}

}  // namespace orvane::bus::pubsub
