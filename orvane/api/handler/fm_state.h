// `FMStateHandler` of the API service: the in-memory table of pending drive lock changes and
// POS unlocks. (Not the drive-state store of the fiscal-drive state service, which shares the
// name in orvane/fm/handler.)
//
// A change is asked for, or withdrawn, by a one-way message on one of five subjects, the
// terminal id taking the place of "*":
//
//   "fm.state.set.lock.*"     SetLockMsg         states[tid] = lock            op "set-lock"
//   "fm.state.set.unlock.*"   SetUnlockMsg       states[tid] = unlock          op "set-unlock"
//   "fm.state.unset.*"        UnsetMsg           states drops tid              op "unset"
//   "fm.posunlock.set.*"      POSUnlockMsg       posUnlock gets tid            op "pos-unlock"
//   "fm.posunlock.unset.*"    UnsetPOSUnlockMsg  posUnlock drops tid           op "unset"
//
// Headers and body are not read and nothing is answered. An empty terminal id is warned as
// "terminal-id is empty", one that does not parse as "bad terminal-id: %v"; either changes
// nothing. After each change the gauge "fm_pending_lock_states_count" ("lock-state" or
// "pos-unlock") is set to the size of the changed set and "fm_lock_state_op_count" counts the
// operation, also when there was nothing to remove. The key is the terminal id text as the
// subject carries it.
//
// The hook (`SyncStateHandler`) hands the drive's pending changes to its next sync-state
// answer and asks for their removal by publishing the unset messages above; an entry goes only
// when its unset message has come back, so an answer made before that hands it out again, and a
// failed publish (logged at debug level) leaves it pending.
//
// Lifetime: made once by the API service and kept for the process; nothing is stored on disk.
// Thread safety: the five handlers may run concurrently, each under the write lock for its
// whole run; the hook runs under the read lock and publishes from threads of its own, so it
// never waits for a handler and a handler never waits for it longer than its read.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "orvane/api/handler/sync_state.h"
#include "orvane/bus/pubsub/pubsub.h"

namespace orvane::api::handler {

namespace pubsub = ::orvane::bus::pubsub;

// One pending lock change; entries of the table always have ChangeLockState set.
struct lockState {
  bool ChangeLockState = false;
  bool Lock = false;  // lock (set) or unlock (clear)
  bool operator==(const lockState&) const = default;
};

class FMStateHandler {
 public:
  // `buz` carries the table's own unset messages; both sets start empty.
  explicit FMStateHandler(std::shared_ptr<pubsub::Bus> buz);

  // The bus handlers of the five subjects (table above).
  void SetLockMsg(const pubsub::MessagePtr& m);
  void SetUnlockMsg(const pubsub::MessagePtr& m);
  void UnsetMsg(const pubsub::MessagePtr& m);
  void POSUnlockMsg(const pubsub::MessagePtr& m);
  void UnsetPOSUnlockMsg(const pubsub::MessagePtr& m);

  // Publishes an empty message on "fm.state.unset.<terminal id>"; the entry goes when it comes
  // back to UnsetMsg. A failure is logged at debug level.
  void UnsetLockState(std::string_view terminal_id);
  // The same on "fm.posunlock.unset.<terminal id>".
  void RemovePOSUnlock(std::string_view terminal_id);

  // The hook: copies a pending lock change of info.TerminalID into ChangeLockState and Lock,
  // sets POSUnlock when one is pending, starts the unset publications on threads of their own
  // and returns the record; without pending change the record comes back unchanged.
  SyncStateInfo SyncStateHandler(SyncStateInfo info);

  // Copies of the two sets, for inspection.
  std::map<std::string, lockState> States() const;
  std::set<std::string> POSUnlocks() const;

 private:
  enum class Op { SetLock, SetUnlock, Unset, POSUnlock, UnsetPOSUnlock };
  void change(const pubsub::MessagePtr& m, Op op);

  std::shared_ptr<pubsub::Bus> buz;
  std::map<std::string, lockState, std::less<>> states;
  std::set<std::string, std::less<>> posUnlock;
  mutable std::shared_mutex mtx;
};

// The table's hook as a `SyncStateHandler` that shares the table's ownership.
SyncStateHandler SyncStateHook(std::shared_ptr<FMStateHandler> table);

}  // namespace orvane::api::handler
