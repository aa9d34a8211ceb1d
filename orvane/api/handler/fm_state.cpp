/*
 * Keeps two in-memory sets keyed by terminal id, changed only by bus messages. The five message
 * handlers funnel into `change`, which checks the id and updates one set and its metrics under the
 * write lock. `SyncStateHandler` reads both sets under the read lock and never erases: it
 * publishes an unset message, and the entry goes when that message reaches `change` again.
 */
#include "orvane/api/handler/fm_state.h"

#include <mutex>
#include <utility>

#include "orvane/api/handler/routing.h"
#include "orvane/bus/pubsub/subscription.h"
#include "orvane/bus/pubsub/tasks.h"
#include "orvane/common/lib/codec/terminal_id.h"
#include "orvane/common/lib/format/format.h"
#include "orvane/common/lib/logger/logger.h"

namespace orvane::api::handler {

namespace bus = ::orvane::bus::bus;
namespace codec = ::orvane::common::lib::codec;
namespace format = ::orvane::common::lib::format;
namespace logger = ::orvane::common::lib::logger;

namespace {

// Publishes an empty one-way message on `subject`.
void Publish(pubsub::Bus& buz, const std::string& subject) {
  if (auto r = buz.Message(subject)->Send(); !r) logger::Debugf("failed to publish error message to nats: %v", r.error());
}

// Publishes on a thread of its own; the thread holds the bus, never the table.
void PublishLater(const std::shared_ptr<pubsub::Bus>& buz, std::string subject) {
  // The caller holds the read lock here. Publishing inline could deadlock if the bus ran
  // `UnsetMsg` on this same thread, since `change` needs the write lock. Capturing `buz` by value
  // keeps the bus alive until the task ends.
  auto r = pubsub::ServiceTasks().Go([buz, subject] { Publish(*buz, subject); });
  if (!r) logger::Debugf("failed to publish error message to nats: %v", r.error());
}

std::string UnsetLockSubject(std::string_view tid) { return bus::ForTerminal(bus::kFMStateUnset, tid); }
std::string UnsetPOSSubject(std::string_view tid) { return bus::ForTerminal(bus::kFMPOSUnlockUnset, tid); }

}  // namespace

FMStateHandler::FMStateHandler(std::shared_ptr<pubsub::Bus> b) : buz(std::move(b)) {}

void FMStateHandler::SetLockMsg(const pubsub::MessagePtr& m) { change(m, Op::SetLock); }
void FMStateHandler::SetUnlockMsg(const pubsub::MessagePtr& m) { change(m, Op::SetUnlock); }
void FMStateHandler::UnsetMsg(const pubsub::MessagePtr& m) { change(m, Op::Unset); }
void FMStateHandler::POSUnlockMsg(const pubsub::MessagePtr& m) { change(m, Op::POSUnlock); }
void FMStateHandler::UnsetPOSUnlockMsg(const pubsub::MessagePtr& m) { change(m, Op::UnsetPOSUnlock); }

void FMStateHandler::change(const pubsub::MessagePtr& m, Op op) {
  std::unique_lock lock(mtx);
  const std::string tid = pubsub::TerminalIDFromSubject(*m);
  if (tid.empty()) {
    logger::Warnf("terminal-id is empty");
    return;
  }
  // Only the success of the parse matters; the key stays the text from the subject, which the hook
  // must match exactly.
  if (auto id = codec::NewTerminalIDFromString(tid); !id) {
    logger::Warnf("bad terminal-id: %v", id.error());
    return;
  }
  switch (op) {
    case Op::SetLock:
      // Assignment lets the latest request win: a lock followed by an unlock leaves one entry with
      // Lock false, and the gauge reads 1.
      states[tid] = lockState{.ChangeLockState = true, .Lock = true};
      break;
    case Op::SetUnlock:
      states[tid] = lockState{.ChangeLockState = true, .Lock = false};
      break;
    case Op::Unset:
      states.erase(tid);
      break;
    case Op::POSUnlock:
      posUnlock.insert(tid);
      break;
    case Op::UnsetPOSUnlock:
      posUnlock.erase(tid);
      break;
  }
  const bool pos = op == Op::POSUnlock || op == Op::UnsetPOSUnlock;
  // Set while the write lock is still held, so concurrent changes cannot leave an older size in
  // the gauge.
  FMPendingLockStatesCount().Set({pos ? "pos-unlock" : "lock-state"},
                                 static_cast<double>(pos ? posUnlock.size() : states.size()));
  // Indexed by the value of `Op`, so the order must follow the enum: `UnsetPOSUnlock` is 4 and
  // gives the second "unset".
  static const char* const kOps[] = {"set-lock", "set-unlock", "unset", "pos-unlock", "unset"};
  FMLockStateOpCount().Inc({kOps[static_cast<int>(op)]});
}

void FMStateHandler::UnsetLockState(std::string_view terminal_id) { Publish(*buz, UnsetLockSubject(terminal_id)); }

void FMStateHandler::RemovePOSUnlock(std::string_view terminal_id) { Publish(*buz, UnsetPOSSubject(terminal_id)); }

SyncStateInfo FMStateHandler::SyncStateHandler(SyncStateInfo info) {
  std::shared_lock lock(mtx);
  // A pending entry overrides what the caller passed: Lock true comes back false when an unlock is
  // pending.
  if (const auto s = states.find(info.TerminalID); s != states.end()) {
    info.ChangeLockState = s->second.ChangeLockState;
    info.Lock = s->second.Lock;
    PublishLater(buz, UnsetLockSubject(info.TerminalID));
  }
  if (posUnlock.contains(info.TerminalID)) {
    info.POSUnlock = true;
    PublishLater(buz, UnsetPOSSubject(info.TerminalID));
  }
  return info;
}

std::map<std::string, lockState> FMStateHandler::States() const {
  std::shared_lock lock(mtx);
  // The ranges are copied because the members' transparent comparator makes them a different type
  // from the returned map.
  return {states.begin(), states.end()};
}

std::set<std::string> FMStateHandler::POSUnlocks() const {
  std::shared_lock lock(mtx);
  return {posUnlock.begin(), posUnlock.end()};
}

SyncStateHandler SyncStateHook(std::shared_ptr<FMStateHandler> table) {
  return [table = std::move(table)](SyncStateInfo info) { return table->SyncStateHandler(std::move(info)); };
}

}  // namespace orvane::api::handler
