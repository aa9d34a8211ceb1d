/*
 * Serves an HTML form over one shared state and answers the device exchange from the same state.
 * The form handler writes three flags into it, the exchange hook copies them into its answer and
 * leaves behind the device's texts and the time, and the page handler renders all of it by filling
 * a fixed template. The three handlers take the same mutex, so the order in which they get it
 * decides which exchange receives a newly set flag. Device texts pass through the escaper before
 * they reach the template.
 */
#include "quorvel/cmd/devtool/test_server/page/page.h"

#include <array>
#include <utility>

#include "orvane/common/lib/logger/logger.h"
#include "orvane/common/lib/receipt/timetext/timetext.h"

namespace quorvel::cmd::devtool::test_server::page {
namespace {

namespace logger = ::orvane::common::lib::logger;
namespace timetext = ::orvane::common::lib::receipt::timetext;

// The page, with its six placeholders.
constexpr std::string_view kPage = R"html(<!DOCTYPE html>
<html>
<head>
<meta charset="utf-8">
<title>Sync State Set</title>
<style>
body { font-family: sans-serif; margin: 2em; }
label { display: inline-block; min-width: 10em; }
p { margin: 0.6em 0; }
</style>
</head>
<body>
<h1>Sync State Set</h1>
<p>LastSyncTime: {{LastSyncTime}}</p>
<p>TerminalID: {{TerminalID}}</p>
<p>IP-address: {{IP}}</p>
<form method="GET" action="/state/set">
<p><label for="ChangeLockState">ChangeLockState:</label>
<select id="ChangeLockState" name="ChangeLockState">
<option value="true">Yes</option>
<option value="false">No</option>
</select></p>
<p><label for="Lock">LockState:</label>
<select id="Lock" name="Lock">
<option value="true">Lock</option>
<option value="false">Unlock</option>
</select></p>
<p><label for="POSUnlock">POS Unlock:</label>
<select id="POSUnlock" name="POSUnlock">
<option value="true">POS Unlock</option>
<option value="false">Do not change</option>
</select></p>
<p><input type="submit" value="Set"></p>
</form>
<script>
window.addEventListener("load", function () {
  var change = document.getElementById("ChangeLockState");
  var lock = document.getElementById("Lock");
  change.value = "{{ChangeLockState}}";
  lock.value = "{{Lock}}";
  document.getElementById("POSUnlock").value = "{{POSUnlock}}";
  // A disabled field is not sent: without a lock change the lock state is not chosen.
  var follow = function () { lock.disabled = change.value !== "true"; };
  follow();
  change.addEventListener("change", follow);
});
</script>
</body>
</html>
)html";

// The two texts must match the option values in the template, since the script assigns them to the
// selects, and the exact "true" that SetState compares with.
const char* Bool(bool b) { return b ? "true" : "false"; }

// The page with each placeholder replaced by its value, in one pass over the template (a value
// is never scanned for placeholders itself).
std::string Fill(const std::array<std::pair<std::string_view, std::string>, 6>& values) {
  std::string out;
  out.reserve(kPage.size() + 256);
  std::string_view rest = kPage;
  // `rest` is the part of the template not yet copied; each turn moves text from its front to
  // `out`, so inserted values are never searched.
  while (!rest.empty()) {
    const std::size_t at = rest.find("{{");
    if (at == std::string_view::npos) break;
    out.append(rest.substr(0, at));
    rest.remove_prefix(at);
    bool replaced = false;
    for (const auto& [name, value] : values) {
      // The names include both pairs of braces, so "{{Lock}}" cannot match the start of
      // "{{ChangeLockState}}".
      if (rest.starts_with(name)) {
        out += value;
        rest.remove_prefix(name.size());
        replaced = true;
        break;
      }
    }
    // Unknown braces are copied as they stand. Removing these two characters also keeps the loop
    // moving: "{{x}}" gives "{{" and the search resumes at "x}}", where it would otherwise find
    // the same spot forever.
    if (!replaced) {
      out.append(rest.substr(0, 2));
      rest.remove_prefix(2);
    }
  }
  out.append(rest);
  return out;
}

}  // namespace

rest::Reply TestServerApi::GetState(rest::Context& c) {
  std::lock_guard l(lock);
  std::string page = Fill({{
      {"{{LastSyncTime}}", lastSyncTime.value_or("<nil>")},
      {"{{TerminalID}}", EscapeHTML(state.TerminalID)},
      {"{{IP}}", EscapeHTML(state.IP)},
      {"{{ChangeLockState}}", Bool(state.ChangeLockState)},
      {"{{Lock}}", Bool(state.Lock)},
      {"{{POSUnlock}}", Bool(state.POSUnlock)},
  }});
  c.Write(200, "text/html; charset=UTF-8", std::move(page));
  return {};
}

rest::Reply TestServerApi::SetState(rest::Context& c) {
  std::lock_guard l(lock);
  state.ChangeLockState = c.FormValue("ChangeLockState") == "true";
  // The page disables this select while ChangeLockState is "No", and browsers leave out disabled
  // fields, so submitting the form that way also clears Lock.
  state.Lock = c.FormValue("Lock") == "true";
  state.POSUnlock = c.FormValue("POSUnlock") == "true";
  c.Write(307, "", "", {{"Location", "/state"}});
  return {};
}

SyncStateInfo TestServerApi::SyncStateHandler(SyncStateInfo in) {
  std::lock_guard l(lock);
  state.TerminalID = in.TerminalID;
  state.IP = in.IP;
  in.ChangeLockState = state.ChangeLockState;
  in.Lock = state.Lock;
  in.POSUnlock = state.POSUnlock;
  // The one-shot flags are cleared only after they were copied into `in`; clearing them earlier
  // would lose the operator's request.
  state.POSUnlock = false;
  state.ChangeLockState = false;
  lastSyncTime = timetext::LongNow();
  return in;
}

void RegisterPage(rest::Router& r, TestServerApi& api) {
  // The handlers keep a reference to `api`, not a copy, so the pages and the exchange hook work on
  // the same state.
  r.Add("GET", "/state", [&api](rest::Context& c) { return api.GetState(c); });
  r.Add("GET", "/state/set", [&api](rest::Context& c) { return api.SetState(c); });
}

rest::RouterLevel echoLevel() { return rest::RouterLevelFor(logger::GetLevel()); }

std::string EscapeHTML(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    // Each input character is looked at once, so the ampersands written here are not escaped
    // again: "<&" becomes "&lt;&amp;".
    switch (ch) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += ch;
    }
  }
  return out;
}

}  // namespace quorvel::cmd::devtool::test_server::page
