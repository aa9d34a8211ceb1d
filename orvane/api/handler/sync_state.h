// `SyncStateInfo`, the settings of one sync-state frame the API service makes for a drive, and
// `SyncStateHandler`, the hook through which something outside the service changes them (the
// pending lock table, the test server's sync-state page).
//
// Thread safety: a hook is called from many request tasks at once and must allow that.
#pragma once

#include <functional>
#include <string>

namespace orvane::api::handler {

struct SyncStateInfo {
  std::string TerminalID;        // the drive's terminal id, 14-character text
  std::string IP;                // the device connection's address (host:port)
  bool UpdateTime = false;       // the drive may move its last operation time to the frame's time
  bool ChangeLockState = false;  // the frame carries a lock change ...
  bool Lock = false;             // ... lock (set) or unlock (clear)
  bool POSUnlock = false;        // drop the drive's binding to its POS
  bool DoFix = false;            // the drive recounts its unacknowledged receipts
  bool ShringZReports = false;   // the drive compacts its report slots
  bool operator==(const SyncStateInfo&) const = default;
};

// Takes the settings the service would use and returns the settings to use (it may return the
// record it was given, changed or not). Only the six settings of the returned record are read.
using SyncStateHandler = std::function<SyncStateInfo(SyncStateInfo)>;

}  // namespace orvane::api::handler
