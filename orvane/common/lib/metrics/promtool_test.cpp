// The exposition text checked by promtool, the Prometheus project's own checker, fetched by
// scripts/setup.d/promtool.sh into build/promtool/.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "orvane/common/lib/metrics/metrics.h"
#include "orvane/common/lib/metrics/promtool_test.h"
#include "orvane/common/lib/testenv/component.h"
#include "orvane/common/lib/testenv/testenv.h"

namespace orvane::common::lib::metrics {
namespace {

using namespace std::chrono_literals;

using testing::Check;
using testing::Promtool;
using testing::Verdict;

// A registry with every kind: counters (one with a label value needing every escape), a gauge
// with a help text needing escapes, labelled histograms with observations in, between and above
// the buckets.
std::string EveryKind() {
  Registry r;
  auto files = r.Counter("request_files_count", "Request files count", {"type", "version"});
  auto errs = r.Counter("receipt_process_error_count", "Receipt process error count", {"receipt_type"});
  auto conns = r.Gauge("open_conns", "Open\nconnections \\ now");
  auto plain = r.Gauge("queue_depth", "Queue depth");
  auto dur = r.Histogram("method_process_duration_seconds", "Metod process duration seconds", {"method"},
                         {0.001, 0.1, 1, 45});
  auto sizes = r.Histogram("file_size_bytes", "File size bytes", {"kind", "version"}, DefaultBuckets());
  if (!files || !errs || !conns || !plain || !dur || !sizes) return {};
  (*files)->Add({"receipt", "6"}, 3);
  (*files)->Inc({"a\"b\\c\nd", "5"});
  (*files)->Inc({"", "0"});
  (*errs)->Inc({"full-receipt8"});
  (*conns)->Set({}, 3.5);
  (*plain)->Set({}, -2);
  (*dur)->ObserveDuration({"fm_info_state"}, 45000900us);
  (*dur)->ObserveDuration({"fm_info_state"}, 2ms);
  (*dur)->ObserveDuration({"process_message"}, 45001ms);
  (*sizes)->Observe({"zreport\t\"x\"", "1"}, 0.3);
  (*sizes)->Observe({"receipt", "6"}, 1e9);
  return r.Render();
}

TEST(MetricsPromtool, ExpositionOfEveryKindPasses) {
  const std::string promtool = Promtool();
  if (promtool.empty()) ORV_MISSING_COMPONENT() << "promtool not found (scripts/setup.d/promtool.sh fetches it)";
  const std::string text = EveryKind();
  ASSERT_FALSE(text.empty());
  const auto c = Check(promtool, text);
  ASSERT_TRUE(c) << "promtool did not run";
  EXPECT_EQ(c->status, 3) << "the fixed names draw lint lines";
  EXPECT_EQ(Verdict(*c), "") << text;

  // The process's own families, whatever this binary defined so far.
  MethodDuration().ObserveDuration({"promtool_check"}, 1ms);
  const auto d = Check(promtool, Registry::Default().Render());
  ASSERT_TRUE(d);
  EXPECT_EQ(Verdict(*d), "") << Registry::Default().Render();
}

// The verdict itself tells a clean text, accepted lint, other lint and parse errors apart, so a
// passing check above means what it says.
TEST(MetricsPromtool, VerdictRules) {
  const std::string promtool = Promtool();
  if (promtool.empty()) ORV_MISSING_COMPONENT() << "promtool not found (scripts/setup.d/promtool.sh fetches it)";
  struct Case {
    const char* what;
    std::string text;
    int status;
    bool passes;
  } cases[] = {
      {"clean", "# HELP a_total A\n# TYPE a_total counter\na_total 1\n", 0, true},
      {"fixed names", "# HELP a_count A\n# TYPE a_count counter\na_count 1\n", 3, true},
      {"no help", "# TYPE a_total counter\na_total 1\n", 3, false},
      {"unescaped quote", "# HELP a_total A\n# TYPE a_total counter\na_total{x=\"a\"b\"} 1\n", 1, false},
      {"bad line", "a_total{ 1\n", 1, false},
  };
  for (const auto& tc : cases) {
    const auto c = Check(promtool, tc.text);
    ASSERT_TRUE(c) << tc.what;
    EXPECT_EQ(c->status, tc.status) << tc.what;
    EXPECT_EQ(Verdict(*c).empty(), tc.passes) << tc.what << ": " << Verdict(*c);
  }
}

}  // namespace
}  // namespace orvane::common::lib::metrics
