// The test server's sync-state page "Sync State Set": what the last sync-state exchange showed
// and the lock settings the next sync-state answer carries.
//
//   GET /state      the page: the last exchange's time, terminal id and address, and a form
//                   with the three settings on their current values
//   GET /state/set  takes the form's settings ("ChangeLockState", "Lock", "POSUnlock": each is
//                   set only by the exact text "true"; missing or anything else clears it),
//                   then answers 307 to /state
//
// The operator API calls `SyncStateHandler` while it builds each sync-state answer: the
// drive's terminal id and address are kept for the page, the answer takes the page's three
// settings, and `ChangeLockState` and `POSUnlock` are cleared again (they apply to exactly one
// exchange); `Lock` stays. One state serves every drive: the settings go to whichever drive
// synchronises first.
//
// The terminal id and address come from the device; the page shows them escaped for HTML.
// /state/set changes state on a GET without any check: the page is meant for loopback only.
//
// Thread safety: the three handlers hold the one mutex for their whole run, so a page never
// shows a half-updated state and a form never interleaves with an exchange. The object must
// outlive the page server and the operator API that call it (share it with `shared_ptr`).
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "orvane/api/handler/sync_state.h"
#include "quorvel/rest/frame.h"
#include "quorvel/rest/router.h"
#include "quorvel/rest/server.h"

namespace quorvel::cmd::devtool::test_server::page {

using SyncStateInfo = ::orvane::api::handler::SyncStateInfo;

class TestServerApi {
 public:
  // GET /state: the filled page, 200 text/html.
  rest::Reply GetState(rest::Context& c);
  // GET /state/set: the three settings from the query, then 307 to /state.
  rest::Reply SetState(rest::Context& c);
  // The operator API's hook: returns `in` with the page's three settings.
  SyncStateInfo SyncStateHandler(SyncStateInfo in);

 private:
  std::mutex lock;
  SyncStateInfo state;
  // The local time of the last exchange in its long text form; absent before the first one.
  std::optional<std::string> lastSyncTime;
};

// Adds GET /state and GET /state/set of `api` (which must outlive the router).
void RegisterPage(rest::Router& r, TestServerApi& api);

// The page server's own log level for the logger's current level (read once, when the page
// server is built): error for 0..2, warn for 3, info for 4, debug for 5 and 6, info for 7 and
// above.
rest::RouterLevel echoLevel();

// `s` with &, <, >, " and ' written as HTML character references.
std::string EscapeHTML(std::string_view s);

}  // namespace quorvel::cmd::devtool::test_server::page
