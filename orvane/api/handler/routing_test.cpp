/*
 * Checks the routing table against a handwritten list and the metric families against handwritten
 * definitions, so a change on either side shows up as a difference. The routing tests go through
 * `LookupSubject` with plain integers, first over the whole byte range and then over chosen edge
 * pairs. The metrics test works on the process-wide default registry, updates a few series and
 * reads them back over HTTP from a real server on the loopback address.
 */
#include "orvane/api/handler/routing.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <map>
#include <thread>
#include <utility>

#include "orvane/common/lib/metrics/http.h"

namespace orvane::api::handler {
namespace {

namespace bus = ::orvane::bus::bus;
using Key = std::pair<int, int>;  // file type, file version

// Every routed (type, version) pair and its subject, written out one by one.
const std::map<Key, std::string>& Want() {
  static const std::map<Key, std::string> w = {
      {{1, 1}, "receipt.encrypted.full.1"},    {{1, 5}, "receipt.encrypted.full.5"},
      {{1, 6}, "receipt.encrypted.full.6"},    {{1, 7}, "receipt.encrypted.full.7"},
      {{1, 8}, "receipt.encrypted.full.8"},    {{1, 9}, "receipt.encrypted.full.9"},
      {{1, 10}, "receipt.encrypted.full.10"},  {{1, 20}, "receipt.encrypted.purchase.20"},
      {{4, 1}, "receipt.plain.advance.1"},     {{4, 5}, "receipt.plain.advance.5"},
      {{4, 6}, "receipt.plain.advance.6"},     {{4, 7}, "receipt.plain.advance.7"},
      {{4, 8}, "receipt.plain.advance.8"},     {{4, 9}, "receipt.plain.advance.9"},
      {{4, 10}, "receipt.plain.advance.10"},   {{4, 20}, "receipt.encrypted.advance.20"},
      {{5, 1}, "receipt.plain.credit.1"},      {{5, 5}, "receipt.plain.credit.5"},
      {{5, 6}, "receipt.plain.credit.6"},      {{5, 7}, "receipt.plain.credit.7"},
      {{5, 8}, "receipt.plain.credit.8"},      {{5, 9}, "receipt.plain.credit.9"},
      {{5, 10}, "receipt.plain.credit.10"},    {{5, 20}, "receipt.encrypted.credit.20"},
      {{9, 1}, "receipt.plain.lost.1"},        {{9, 5}, "receipt.plain.lost.5"},
      {{9, 6}, "receipt.plain.lost.6"},        {{9, 7}, "receipt.plain.lost.7"},
      {{9, 8}, "receipt.plain.lost.8"},        {{9, 9}, "receipt.plain.lost.9"},
      {{9, 10}, "receipt.plain.lost.10"},      {{2, 1}, "zreport.encrypted.1"},
      {{2, 2}, "zreport.encrypted.2"},         {{3, 1}, "receipt.encrypted.short.1"},
      {{3, 2}, "receipt.encrypted.short.2"},
  };
  return w;
}

// The version is narrowed to one byte, so callers must stay within 0..255; 256 would wrap to 0 and
// test another pair.
std::optional<std::string_view> Lookup(int type, int version) {
  return LookupSubject(static_cast<bus::FileType>(type), static_cast<std::uint8_t>(version));
}

// Every one of the 65536 pairs: the 35 subjects and nothing else.
TEST(HandlerRouting, ExactlyTheThirtyFiveSubjects) {
  // Guards the expected list itself: a repeated key in the initialiser would be dropped silently
  // by the map and leave fewer than 35.
  ASSERT_EQ(Want().size(), 35u);
  std::size_t routed = 0;
  for (int type = 0; type < 256; ++type) {
    for (int version = 0; version < 256; ++version) {
      const auto got = Lookup(type, version);
      const auto want = Want().find({type, version});
      if (want == Want().end()) {
        EXPECT_FALSE(got.has_value()) << type << "/" << version << " -> " << *got;
      } else {
        ++routed;
        ASSERT_TRUE(got.has_value()) << type << "/" << version;
        EXPECT_EQ(*got, want->second) << type << "/" << version;
      }
    }
  }
  EXPECT_EQ(routed, 35u);
  std::size_t inTable = 0;
  // Counts from the table's side: an entry that the lookups above could not reach would still
  // raise this sum.
  for (const auto& [type, versions] : RoutingTable()) inTable += versions.size();
  EXPECT_EQ(inTable, 35u);
}

// The pairs sit at the edges of the rows: type 9 has no version 20 although types 1, 4 and 5 do,
// version 4 of type 1 falls in the gap between 1 and 5, and version 3 of type 3 is one past the
// last.
TEST(HandlerRouting, NamedPairs) {
  struct Case {
    int type, version;
    const char* want;  // null: no subject
  } cases[] = {
      {1, 20, "receipt.encrypted.purchase.20"},
      {1, 10, "receipt.encrypted.full.10"},
      {9, 20, nullptr},
      {1, 4, nullptr},
      {2, 0, nullptr},
      {3, 3, nullptr},
      {200, 0, nullptr},
      {201, 0, nullptr},
      {6, 1, nullptr},  // a type without row
  };
  for (const auto& c : cases) {
    const auto got = Lookup(c.type, c.version);
    if (c.want == nullptr) {
      EXPECT_FALSE(got.has_value()) << c.type << "/" << c.version;
    } else {
      ASSERT_TRUE(got.has_value()) << c.type << "/" << c.version;
      EXPECT_EQ(*got, c.want);
    }
  }
}

// The seven vectors are in the default registry before anything touches them, and every
// endpoint of the process exports their series.
TEST(HandlerMetrics, DefinedAtStartAndExported) {
  namespace metrics = ::orvane::common::lib::metrics;
  auto& reg = metrics::Registry::Default();
  struct Def {
    bool gauge;
    const char* name;
    const char* help;
    std::vector<std::string> labels;
  } defs[] = {
      {false, "request_process_error_count", "Request process error count", {"stage"}},
      {false, "request_files_count", "Request files count", {"type"}},
      {false, "fm_state_count", "FM state count", {"state"}},
      {false, "request_subject_count", "Request subject count", {"subject"}},
      {false, "request_applet_version_count", "Request applet version count", {"applet", "proto"}},
      {true, "fm_pending_lock_states_count", "FM pending lock states count", {"type"}},
      {false, "fm_lock_state_op_count", "FM lock state operation count", {"op"}},
  };
  // Present already: the same name with another help text is refused.
  for (const auto& d : defs) EXPECT_FALSE(reg.Counter(d.name, "another help", d.labels)) << d.name;
  // Same order as `defs`, because the loop below pairs the two arrays by index.
  metrics::Family* const mine[] = {&RequestProcessErrorCount(),  &RequestFilesCount(),       &FMStateCount(),
                                   &RequestSubjectCount(),       &RequestAppletVersionCount(), &FMPendingLockStatesCount(),
                                   &FMLockStateOpCount()};
  for (std::size_t i = 0; i < std::size(defs); ++i) {
    const auto& d = defs[i];
    // Repeating an identical definition yields the family already registered. Equal pointers
    // therefore show that the accessors use the default registry and not the fallback one.
    auto same = d.gauge ? reg.Gauge(d.name, d.help, d.labels) : reg.Counter(d.name, d.help, d.labels);
    ASSERT_TRUE(same) << d.name;
    EXPECT_EQ(*same, mine[i]) << d.name;
  }

  // Label values go in the order of the label names: "0400" is the applet, "6" the proto. The
  // count of 1 expected below holds only while nothing else in this process increments that
  // series.
  RequestAppletVersionCount().Inc({"0400", "6"});
  FMPendingLockStatesCount().Set({"pos-unlock"}, 3);
  RequestSubjectCount().Inc({"n/a"});
  // Port 0 lets the system pick a free port, which Addr then reports.
  auto server = metrics::Server::Listen("127.0.0.1:0");
  ASSERT_TRUE(server);
  std::thread serving([&] { (void)(*server)->Serve(); });
  const std::string addr = (*server)->Addr();
  const auto colon = addr.rfind(':');
  httplib::Client cli(addr.substr(0, colon), std::stoi(addr.substr(colon + 1)));
  cli.set_connection_timeout(5);
  cli.set_read_timeout(5);
  const auto res = cli.Get("/metrics");
  (*server)->Shutdown();
  // Joined before any further ASSERT: a failing one returns from the test, and destroying a thread
  // that is still joinable terminates the process.
  serving.join();
  ASSERT_TRUE(res);
  EXPECT_NE(res->body.find("# HELP request_applet_version_count Request applet version count\n"
                           "# TYPE request_applet_version_count counter\n"
                           "request_applet_version_count{applet=\"0400\",proto=\"6\"} 1\n"),
            std::string::npos)
      << res->body;
  EXPECT_NE(res->body.find("# TYPE fm_pending_lock_states_count gauge\n"), std::string::npos);
  // The leading newline ties the match to the start of a sample line.
  EXPECT_NE(res->body.find("\nfm_pending_lock_states_count{type=\"pos-unlock\"} 3\n"), std::string::npos);
  EXPECT_NE(res->body.find("request_subject_count{subject=\"n/a\"} 1\n"), std::string::npos);
}

}  // namespace
}  // namespace orvane::api::handler
