/*
 * Checks the rendered text, the bucket edges, the rule of one family per name, and the HTTP
 * endpoint. Tests use a `Registry` of their own, except for the shared duration histogram and
 * `StartMetrics`, which work on the process-wide one, whose series outlive the test. Where an
 * endpoint is served, `Serve` runs on a second thread, and the test shuts the server down and
 * joins that thread before the server is destroyed.
 */
#include "orvane/common/lib/metrics/metrics.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "orvane/common/lib/logger/logtest/lines.h"
#include "orvane/common/lib/metrics/http.h"
#include "orvane/common/lib/netio/net.h"

namespace orvane::common::lib::metrics {
namespace {

using namespace std::chrono_literals;
namespace netio = ::orvane::common::lib::netio;

// Families are defined in a different order from the expected text, which is sorted by name.
// Within a family the series are sorted by label values, so the one starting with "a" comes before
// "receipt". The receipt counter ends at 1 + 2 = 3.
TEST(Metrics, ExpositionGoldenText) {
  Registry r;
  auto c = r.Counter("request_files_count", "Request files count", {"type", "version"});
  ASSERT_TRUE(c);
  (*c)->Inc({"receipt", "6"});
  (*c)->Add({"receipt", "6"}, 2);
  (*c)->Inc({"a\"b\\c\nd", "5"});
  (*c)->Add({"receipt", "6"}, -1);  // a counter never goes down
  auto g = r.Gauge("open_conns", "Open\nconnections \\ now");
  ASSERT_TRUE(g);
  (*g)->Set({}, 3.5);
  // The observations are 0.1, 2 and 100 seconds. The first sits exactly on a bound and counts
  // there, the second falls under 45, and the third is above every bound. The cumulative lines
  // therefore read 1, 1, 2, 3 and the sum is 102.1.
  auto h = r.Histogram("method_process_duration_seconds", "Duration", {"method"}, {0.1, 1, 45});
  ASSERT_TRUE(h);
  (*h)->ObserveDuration({"fm"}, 100ms);
  (*h)->ObserveDuration({"fm"}, 2s);
  (*h)->Observe({"fm"}, 100);
  // Defined but never recorded to, so its name must be absent from the expected text.
  auto unused = r.Counter("never_used", "No series yet");
  ASSERT_TRUE(unused);
  EXPECT_EQ(r.Render(),
            "# HELP method_process_duration_seconds Duration\n"
            "# TYPE method_process_duration_seconds histogram\n"
            "method_process_duration_seconds_bucket{method=\"fm\",le=\"0.1\"} 1\n"
            "method_process_duration_seconds_bucket{method=\"fm\",le=\"1\"} 1\n"
            "method_process_duration_seconds_bucket{method=\"fm\",le=\"45\"} 2\n"
            "method_process_duration_seconds_bucket{method=\"fm\",le=\"+Inf\"} 3\n"
            "method_process_duration_seconds_sum{method=\"fm\"} 102.1\n"
            "method_process_duration_seconds_count{method=\"fm\"} 3\n"
            "# HELP open_conns Open\\nconnections \\\\ now\n"
            "# TYPE open_conns gauge\n"
            "open_conns 3.5\n"
            "# HELP request_files_count Request files count\n"
            "# TYPE request_files_count counter\n"
            "request_files_count{type=\"a\\\"b\\\\c\\nd\",version=\"5\"} 1\n"
            "request_files_count{type=\"receipt\",version=\"6\"} 3\n");
}

// A duration counts in whole milliseconds: 45.0009 s is 45 s, 45.001 s is above the 45 bucket.
TEST(Metrics, DurationBucketEdge) {
  struct Case {
    std::chrono::nanoseconds d;
    double in45, inf;
  } cases[] = {
      {45000900us, 1, 1},
      {45001ms, 0, 1},
      {45s, 1, 1},
      {999999ns, 1, 1},  // 0 ms
  };
  for (const auto& c : cases) {
    // A fresh registry for each case starts the counts at zero, so every case sees exactly one
    // observation.
    Registry r;
    auto h = r.Histogram("d_seconds", "d", {}, {45});
    ASSERT_TRUE(h);
    (*h)->ObserveDuration({}, c.d);
    const std::string out = r.Render();
    EXPECT_NE(out.find("d_seconds_bucket{le=\"45\"} " + std::to_string(int(c.in45)) + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("d_seconds_bucket{le=\"+Inf\"} 1\n"), std::string::npos) << out;
  }
  // Exact comparison works here: 45000 / 1000 is exactly 45, and 45001 / 1000 rounds to the same
  // double as the literal 45.001.
  EXPECT_EQ(DurationSeconds(45000900us), 45.0);
  EXPECT_EQ(DurationSeconds(45001ms), 45.001);
}

TEST(Metrics, OneFamilyPerNameAndConflicts) {
  Registry r;
  const std::vector<double> b = {0.5, 1};
  auto first = r.Histogram("method_process_duration_seconds", "help", {"method"}, b);
  auto second = r.Histogram("method_process_duration_seconds", "help", {"method"}, b);
  ASSERT_TRUE(first && second);
  // Compares pointers: both definitions must yield the very same family, not merely an equal one.
  // The observations made through either pointer then appear in one output.
  EXPECT_EQ(*first, *second);
  (*first)->Observe({"fm"}, 0.2);
  (*second)->Observe({"api"}, 0.2);
  const std::string out = r.Render();
  EXPECT_NE(out.find("{method=\"fm\",le=\"0.5\"} 1"), std::string::npos) << out;
  EXPECT_NE(out.find("{method=\"api\",le=\"0.5\"} 1"), std::string::npos) << out;

  // All the definitions run while the array is being built, against the histogram defined above.
  // Each attempt at "abc" fails, so the name stays undefined and the next "abc" entry is refused
  // for its own mistake, not for a conflict.
  struct Bad {
    const char* what;
    errors::Result<Family*> r;
  } bad[] = {
      {"other help", r.Histogram("method_process_duration_seconds", "Help", {"method"}, b)},
      {"other kind", r.Counter("method_process_duration_seconds", "help", {"method"})},
      {"other labels", r.Histogram("method_process_duration_seconds", "help", {"m"}, b)},
      {"other buckets", r.Histogram("method_process_duration_seconds", "help", {"method"}, {0.5, 2})},
      {"bad name", r.Counter("1abc", "x")},
      {"bad label", r.Counter("abc", "x", {"a-b"})},
      {"repeated label", r.Counter("abc", "x", {"a", "a"})},
      {"le label", r.Histogram("abc", "x", {"le"}, b)},
      {"unsorted buckets", r.Histogram("abc", "x", {}, {1, 0.5})},
  };
  for (const auto& c : bad) EXPECT_FALSE(c.r) << c.what;
}

TEST(Metrics, EndpointServesRegistry) {
  Registry r;
  auto c = r.Counter("storage_cache_ops_count", "Storage cache operations count", {"op"});
  ASSERT_TRUE(c);
  (*c)->Inc({"get"});
  auto s = Server::Listen("127.0.0.1:0", r);
  ASSERT_TRUE(s) << s.error().Text();
  std::thread t([&] { EXPECT_TRUE((*s)->Serve().IsNil()); });
  // A failed ASSERT returns from the test at once, and destroying a thread that is still joinable
  // ends the process. This guard is declared after the thread and so is destroyed first, which
  // lets it stop the server and join. On the normal path the thread is already joined, and the
  // early return keeps the guard from using a server that has been freed by then.
  struct Stop {
    Server* s;
    std::thread& t;
    ~Stop() {
      if (!t.joinable()) return;
      s->Shutdown();
      t.join();
    }
  } stop{s->get(), t};
  const auto addr = (*s)->Addr();
  // Splits at the last colon, since the port is what follows it.
  const auto colon = addr.rfind(':');
  httplib::Client cli(addr.substr(0, colon), std::stoi(addr.substr(colon + 1)));
  cli.set_read_timeout(5, 0);
  auto res = cli.Get("/metrics");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(res->body,
            "# HELP storage_cache_ops_count Storage cache operations count\n"
            "# TYPE storage_cache_ops_count counter\n"
            "storage_cache_ops_count{op=\"get\"} 1\n");
  // An unknown path gives 404, whereas a known path with a method it does not support gives 405.
  auto other = cli.Get("/other");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 404);
  auto post = cli.Post("/metrics", "x", "text/plain");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 405);
  // A silent connection still open when the server ends goes with it.
  auto idle = netio::DialTCP(addr, 5s);
  ASSERT_TRUE(idle);
  // Gives the server a moment to accept the silent connection, so that shutdown meets it while it
  // is open.
  std::this_thread::sleep_for(20ms);
  (*s)->Shutdown();
  // Join before the reset: `Serve` runs on the server object until this returns.
  t.join();
  s->reset();
  ::close(*idle);
}

// GET of `path` from the endpoint at `addr`.
httplib::Result Get(const std::string& addr, const char* path) {
  const auto colon = addr.rfind(':');
  httplib::Client cli(addr.substr(0, colon), std::stoi(addr.substr(colon + 1)));
  cli.set_connection_timeout(5, 0);
  cli.set_read_timeout(5, 0);
  return cli.Get(path);
}

// Two services of one process observing the shared duration histogram under their own method
// label: the second defines the family again, as every service does at start-up, and gets the
// first one's; both series are exported in the one family at one endpoint, with durations
// counted in whole milliseconds at the 45 s bucket edge.
TEST(Metrics, MethodDurationSharedByServicesOnOneEndpoint) {
  // Help text, label and bounds must equal those in `MethodDuration` exactly. The bounds are
  // written out instead of taken from `DurationBuckets`, so a changed list there shows up as a
  // conflict here.
  auto again = Registry::Default().Histogram("method_process_duration_seconds", "Metod process duration seconds",
                                             {"method"}, {0.001, 0.005, 0.01, 0.025, 0.05, 0.075, 0.1, 0.25, 0.5,
                                                          0.75, 1, 2.5, 5, 7.5, 10, 12.5, 15, 17.5, 20, 25, 30, 35,
                                                          40, 45});
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(*again, &MethodDuration());
  MethodDuration().ObserveDuration({"fm_info_state_edge"}, 45000900us);
  (*again)->ObserveDuration({"process_message_edge"}, 45001ms);

  auto s = Server::Listen("127.0.0.1:0");
  ASSERT_TRUE(s) << s.error().Text();
  std::thread t([&] { EXPECT_TRUE((*s)->Serve().IsNil()); });
  // The answer is fetched first and checked only after the join, so a failing assertion cannot
  // leave the test with a running thread.
  auto res = Get((*s)->Addr(), "/metrics");
  (*s)->Shutdown();
  t.join();
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  const std::string& out = res->body;
  const auto help = out.find("# HELP method_process_duration_seconds Metod process duration seconds\n");
  ASSERT_NE(help, std::string::npos) << out;
  // The first and last occurrence being at the same position proves that the heading is written
  // once, although two services defined the family.
  EXPECT_EQ(help, out.rfind("# HELP method_process_duration_seconds"));
  EXPECT_EQ(out.find("# TYPE method_process_duration_seconds histogram\n"),
            out.rfind("# TYPE method_process_duration_seconds"));
  // The first duration, 45.0009 s, is cut to 45 s: it is above the 40 bound, counts at 45 and adds
  // 45 to the sum. The second stays at 45.001 s, misses the 45 bound and appears under "+Inf"
  // alone.
  for (const char* line : {
           "method_process_duration_seconds_bucket{method=\"fm_info_state_edge\",le=\"40\"} 0\n",
           "method_process_duration_seconds_bucket{method=\"fm_info_state_edge\",le=\"45\"} 1\n",
           "method_process_duration_seconds_bucket{method=\"fm_info_state_edge\",le=\"+Inf\"} 1\n",
           "method_process_duration_seconds_sum{method=\"fm_info_state_edge\"} 45\n",
           "method_process_duration_seconds_bucket{method=\"process_message_edge\",le=\"45\"} 0\n",
           "method_process_duration_seconds_bucket{method=\"process_message_edge\",le=\"+Inf\"} 1\n",
           "method_process_duration_seconds_sum{method=\"process_message_edge\"} 45.001\n",
           "method_process_duration_seconds_count{method=\"process_message_edge\"} 1\n",
       }) {
    EXPECT_NE(out.find(line), std::string::npos) << line << out;
  }
}

TEST(Metrics, StartMetricsLogsFailure) {
  auto taken = Server::Listen("127.0.0.1:0");  // the address is in use: listening fails
  ASSERT_TRUE(taken);
  // Must be in place before `StartMetrics`, or the info line could go to the previous writer.
  logger::logtest::Lines lines;
  StartMetrics((*taken)->Addr());
  std::vector<std::string> warns;
  // The thread is detached and cannot be joined, so the test polls for its warning, sleeping at
  // most 500 times 10 ms, about 5 s, and stops at the first one.
  for (int i = 0; i < 500 && warns.empty(); ++i) {
    std::this_thread::sleep_for(10ms);
    warns = lines.Get("warning");
  }
  ASSERT_EQ(warns.size(), 1u) << lines.Text();
  EXPECT_TRUE(warns[0].starts_with("failed to serve http metrics api: ")) << warns[0];
  // The same thread logs the info line before it tries to listen, so once the warning has been
  // seen this line is already in the buffer.
  const auto infos = lines.Get("info");
  ASSERT_FALSE(infos.empty());
  EXPECT_EQ(infos[0], "starting metrics api: " + (*taken)->Addr());
}

}  // namespace
}  // namespace orvane::common::lib::metrics
