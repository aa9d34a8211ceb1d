// The sync-state page on the REST service's HTTP server over a real loopback socket: the page
// before and after exchanges, the settings form, the one-shot settings of the hook, escaping
// of the device's texts, the request log and the page server's log level.
#include "quorvel/cmd/devtool/test_server/page/page.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "orvane/common/lib/logger/logtest/lines.h"

namespace quorvel::cmd::devtool::test_server::page {
namespace {

namespace logger = ::orvane::common::lib::logger;

// The page on a free loopback port for the life of the object.
class PageServer {
 public:
  // The routes must be registered before the router is moved into the server. The handlers refer
  // to `api_` and not to the router, so the move leaves them valid.
  PageServer() {
    RegisterPage(router_, api_);
    server_ = std::make_unique<rest::Server>(std::move(router_), rest::ServerOptions{});
    // Port 0 lets the system pick a free port, which Get later reads from the server. Listening
    // before the thread starts means that an early client finds an open port.
    auto l = server_->Listen("127.0.0.1:0");
    EXPECT_TRUE(l.has_value()) << l.error().Text();
    thread_ = std::thread([this] { (void)server_->Serve(); });
  }
  // Stop has to come first, because the thread is inside Serve and the join waits for that to
  // return. Without the join, destroying a running std::thread would terminate the test program.
  ~PageServer() {
    server_->Stop();
    thread_.join();
  }
  TestServerApi& Api() { return api_; }
  httplib::Result Get(const std::string& target) {
    // httplib does not follow redirects unless told to, so the tests see the 307 itself and its
    // Location header. The timeouts are in seconds and keep a stuck server from hanging the test.
    httplib::Client c("127.0.0.1", server_->Port());
    c.set_connection_timeout(5);
    c.set_read_timeout(10);
    return c.Get(target);
  }
  // On a failed request this records the failure and returns an empty text, so callers can go on
  // searching it without touching a missing response.
  std::string Page() {
    auto r = Get("/state");
    EXPECT_TRUE(r && r->status == 200);
    return r ? r->body : "";
  }

 private:
  // Declared first and therefore destroyed last: the server's handlers hold a reference to it.
  TestServerApi api_;
  rest::Router router_;
  std::unique_ptr<rest::Server> server_;
  std::thread thread_;
};

bool Has(const std::string& page, const std::string& text) { return page.find(text) != std::string::npos; }

// What the page's script sets the three fields to.
std::vector<std::string> Fields(const std::string& page) {
  std::vector<std::string> out;
  // The order gives the result its order: ChangeLockState, Lock, POSUnlock. The script's
  // comparison `change.value !== "true"` does not match the first pattern, so the assignment is
  // what is found.
  for (const char* id : {"change.value = \"", "lock.value = \"", "(\"POSUnlock\").value = \""}) {
    const auto at = page.find(id);
    if (at == std::string::npos) {
      // A missing assignment still takes its place in the result, so the later fields do not shift
      // and the comparison shows which one is absent.
      out.emplace_back("?");
      continue;
    }
    // Takes the text up to the next quote: `change.value = "true";` gives "true".
    const auto from = at + std::string(id).size();
    out.push_back(page.substr(from, page.find('"', from) - from));
  }
  return out;
}

// Calls the hook directly, without HTTP. The three settings go in as true so that a false in the
// answer can only have come from the page's state.
SyncStateInfo Exchange(TestServerApi& api, const std::string& tid = "ZZ000000000000",
                       const std::string& ip = "127.0.0.1:40000") {
  SyncStateInfo in;
  in.TerminalID = tid;
  in.IP = ip;
  in.UpdateTime = true;
  in.ChangeLockState = true;  // as the state service would ask: the page decides
  in.Lock = true;
  in.POSUnlock = true;
  in.DoFix = true;
  in.ShringZReports = false;
  return api.SyncStateHandler(in);
}

TEST(TestServerPage, BeforeAnyExchange) {
  PageServer s;
  auto r = s.Get("/state");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), "text/html; charset=UTF-8");
  const std::string& page = r->body;
  for (const char* text : {"<title>Sync State Set</title>", "<h1>Sync State Set</h1>", "LastSyncTime: <nil></p>",
                           "TerminalID: </p>", "IP-address: </p>", "action=\"/state/set\"", "method=\"GET\"",
                           "name=\"ChangeLockState\"", "name=\"Lock\"", "name=\"POSUnlock\"", "ChangeLockState:",
                           "LockState:", "POS Unlock:", "<option value=\"true\">Yes</option>",
                           "<option value=\"false\">Unlock</option>", "<option value=\"false\">Do not change</option>",
                           "value=\"Set\""}) {
    EXPECT_TRUE(Has(page, text)) << text;
  }
  EXPECT_EQ(Fields(page), (std::vector<std::string>{"false", "false", "false"}));
  // No opening braces are left, so every placeholder in the template was filled.
  EXPECT_FALSE(Has(page, "{{"));
  // Other methods and paths: the router's own answers.
  EXPECT_EQ(s.Get("/nothing")->status, 404);
}

TEST(TestServerPage, SetAlwaysRedirectsAndOnlyExactTrueCounts) {
  PageServer s;
  struct Case {
    std::string query;
    std::vector<std::string> fields;  // ChangeLockState, Lock, POSUnlock as the page shows them
  } cases[] = {
      {"?ChangeLockState=true&Lock=true&POSUnlock=true", {"true", "true", "true"}},
      {"", {"false", "false", "false"}},
      {"?ChangeLockState=true&Lock=true", {"true", "true", "false"}},
      {"?ChangeLockState=false&POSUnlock=true", {"false", "false", "true"}},  // the form without Lock
      {"?ChangeLockState=TRUE&Lock=True&POSUnlock=TRUE", {"false", "false", "false"}},
      {"?ChangeLockState=1&Lock=yes&POSUnlock=", {"false", "false", "false"}},
      {"?ChangeLockState=%74rue&Lock=true%20", {"true", "false", "false"}},
  };
  // The cases share one server and run in order, so the empty query also proves that missing
  // fields clear the three trues set just before it. In the last case "%74rue" decodes to "true"
  // and counts, while "true%20" decodes to a text with a trailing space and does not.
  for (const Case& c : cases) {
    auto r = s.Get("/state/set" + c.query);
    ASSERT_TRUE(r) << c.query;
    EXPECT_EQ(r->status, 307) << c.query;
    EXPECT_EQ(r->get_header_value("Location"), "/state") << c.query;
    EXPECT_EQ(Fields(s.Page()), c.fields) << c.query;
  }
}

TEST(TestServerPage, HookTakesThePageSettingsOnceAndLockStays) {
  PageServer s;
  // Fresh state: the answer changes no lock and lifts no POS lock, whatever came in.
  SyncStateInfo out = Exchange(s.Api());
  EXPECT_FALSE(out.ChangeLockState || out.Lock || out.POSUnlock);
  EXPECT_TRUE(out.UpdateTime && out.DoFix);  // the others pass through
  EXPECT_FALSE(out.ShringZReports);
  EXPECT_EQ(out.TerminalID, "ZZ000000000000");

  ASSERT_EQ(s.Get("/state/set?ChangeLockState=true&Lock=true&POSUnlock=true")->status, 307);
  out = Exchange(s.Api(), "ZZ000000000001", "127.0.0.1:40001");
  EXPECT_TRUE(out.ChangeLockState && out.Lock && out.POSUnlock);
  // The second exchange after one form submission: the two one-shot flags are used up and Lock is
  // still there.
  out = Exchange(s.Api(), "ZZ000000000002", "127.0.0.1:40002");
  EXPECT_FALSE(out.ChangeLockState);
  EXPECT_TRUE(out.Lock);
  EXPECT_FALSE(out.POSUnlock);

  const std::string page = s.Page();
  EXPECT_EQ(Fields(page), (std::vector<std::string>{"false", "true", "false"}));
  EXPECT_TRUE(Has(page, "TerminalID: ZZ000000000002</p>"));  // the latest drive
  EXPECT_TRUE(Has(page, "IP-address: 127.0.0.1:40002</p>"));
  // "2026-12-17 13:40:19.123456789 +0000 UTC m=+0.123456789"
  static const std::regex kLong(R"(LastSyncTime: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{1,9})? [+-]\d{4} \S+ m=[+-]\d+\.\d{9}</p>)");
  // The fraction of a second is optional in the pattern, while the monotonic reading after "m="
  // must have nine decimals.
  EXPECT_TRUE(std::regex_search(page, kLong)) << page.substr(0, 600);

  // Unlock as the full cycle does it: ChangeLockState alone.
  ASSERT_EQ(s.Get("/state/set?ChangeLockState=true")->status, 307);
  // Lock was still true from the earlier form; the query without it cleared it, so this answer
  // asks for a change to the unlocked state.
  out = Exchange(s.Api());
  EXPECT_TRUE(out.ChangeLockState);
  EXPECT_FALSE(out.Lock);
}

TEST(TestServerPage, DeviceTextsAreEscaped) {
  PageServer s;
  Exchange(s.Api(), "<script>alert(1)</script>", "1.2.3.4:5\"'&>");
  const std::string page = s.Page();
  // The page has a script element of its own, so the search includes the start of the injected
  // code.
  EXPECT_FALSE(Has(page, "<script>alert"));
  EXPECT_TRUE(Has(page, "TerminalID: &lt;script&gt;alert(1)&lt;/script&gt;</p>"));
  EXPECT_TRUE(Has(page, "IP-address: 1.2.3.4:5&#34;&#39;&amp;&gt;</p>"));
  // A device text that looks like a placeholder stays text.
  Exchange(s.Api(), "{{IP}}", "{{Lock}}");
  // Were inserted values scanned again, the terminal id would turn into the address and the
  // address into "true" or "false".
  const std::string again = s.Page();
  EXPECT_TRUE(Has(again, "TerminalID: {{IP}}</p>"));
  EXPECT_TRUE(Has(again, "IP-address: {{Lock}}</p>"));
}

TEST(TestServerPage, ExchangesAndFormsDoNotInterleave) {
  PageServer s;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // `t` is captured by value because the loop changes it while the threads run. Threads 0 and 2
    // do exchanges, 1 and 3 submit the form, 50 times each.
    threads.emplace_back([&s, t] {
      for (int i = 0; i < 50; ++i) {
        if (t % 2 == 0) {
          Exchange(s.Api(), "ZZ00000000000" + std::to_string(t), "127.0.0.1:" + std::to_string(i));
        } else {
          s.Get("/state/set?ChangeLockState=true&Lock=true");
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  const std::string page = s.Page();
  // Either exchanging thread may have been last, so the text checked stops before the final digit,
  // which is 0 or 2.
  EXPECT_TRUE(Has(page, "TerminalID: ZZ00000000000"));
}

TEST(TestServerPage, RequestLogLine) {
  logger::logtest::Lines log(logger::InfoLevel);
  {
    // The inner scope stops the server and joins its thread before the log is read, so the
    // request's line is complete by then.
    PageServer s;
    ASSERT_EQ(s.Get("/state/set?ChangeLockState=true")->status, 307);
  }
  std::istringstream in(log.Text());
  std::vector<nlohmann::ordered_json> lines;
  for (std::string line; std::getline(in, line);) {
    // Other log lines may be mixed in; those that start with the "time" key are taken as request
    // lines. The ordered JSON type keeps the keys as written, which lets the test below compare
    // their order too.
    if (line.starts_with("{\"time\"")) lines.push_back(nlohmann::ordered_json::parse(line));
  }
  ASSERT_EQ(lines.size(), 1u) << log.Text();
  std::vector<std::string> keys;
  for (const auto& [k, _] : lines[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"time", "id", "remote_ip", "host", "method", "uri", "user_agent", "status",
                                            "error", "latency", "latency_human", "bytes_in", "bytes_out"}));
  EXPECT_EQ(lines[0]["method"], "GET");
  EXPECT_EQ(lines[0]["uri"], "/state/set?ChangeLockState=true");
  EXPECT_EQ(lines[0]["status"], 307);
}

TEST(TestServerPage, EchoLevelTable) {
  // The level is global to the process, so it is saved here and put back at the end for the other
  // tests.
  const int before = logger::GetLevel();
  const rest::RouterLevel want[] = {rest::RouterLevel::Error, rest::RouterLevel::Error, rest::RouterLevel::Error,
                                    rest::RouterLevel::Warn,  rest::RouterLevel::Info,  rest::RouterLevel::Debug,
                                    rest::RouterLevel::Debug, rest::RouterLevel::Info,  rest::RouterLevel::Info,
                                    rest::RouterLevel::Info};
  // The level is the index into `want`; 7 to 9 cover the fallback to info. A mismatch is reported
  // with EXPECT, which does not leave the test, so the restore below still runs.
  for (int level = 0; level < 10; ++level) {
    logger::SetLevel(level);
    EXPECT_EQ(echoLevel(), want[level]) << level;
  }
  logger::SetLevel(before);
}

}  // namespace
}  // namespace quorvel::cmd::devtool::test_server::page
