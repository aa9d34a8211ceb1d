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
#include "orvane/common/lib/testenv/component.h"
#include "orvane/common/lib/testenv/testenv.h"

namespace orvane::common::lib::metrics {
namespace {

using namespace std::chrono_literals;

// The promtool binary: the set-up step's, else one on PATH; empty when there is none.
std::string Promtool() {
  const std::string fetched = std::string(ORV_SOURCE_DIR) + "/build/promtool/promtool";
  if (::access(fetched.c_str(), X_OK) == 0) return fetched;
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  for (std::string d; std::getline(dirs, d, ':');) {
    const std::string p = (d.empty() ? "." : d) + "/promtool";
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return {};
}

struct Checked {
  int status = -1;           // promtool's exit status
  std::vector<std::string> lines;  // what it printed, standard output and error together
};

// Runs `promtool check metrics` with `text` on its standard input.
std::optional<Checked> Check(const std::string& promtool, const std::string& text) {
  const testenv::TempDir dir;
  const std::string in = dir.Path() + "/exposition.txt";
  std::ofstream(in, std::ios::binary) << text;
  FILE* p = ::popen(("'" + promtool + "' check metrics < '" + in + "' 2>&1").c_str(), "r");
  if (p == nullptr) return std::nullopt;
  Checked c;
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  const int st = ::pclose(p);
  if (!WIFEXITED(st)) return std::nullopt;
  c.status = WEXITSTATUS(st);
  std::stringstream ss(out);
  for (std::string l; std::getline(ss, l);) {
    if (!l.empty()) c.lines.push_back(l);
  }
  return c;
}

// The verdict on promtool's answer: empty when the text passes. promtool 2.42 exits 0 when the
// text is clean, 3 when it printed lint lines and 1 when the text does not parse. The lint
// lines about the names the system keeps for its peers' sake are accepted; any other fails.
std::string Verdict(const Checked& c) {
  static const char* kAccepted[] = {
      " counter metrics should have \"_total\" suffix",
      " non-histogram and non-summary metrics should not have \"_count\" suffix",
  };
  if (c.status == 0 && c.lines.empty()) return {};
  if (c.status != 3) {
    std::string why = "promtool exit status " + std::to_string(c.status) + ":";
    for (const auto& l : c.lines) why += "\n" + l;
    return why;
  }
  std::string why;
  for (const auto& l : c.lines) {
    bool ok = false;
    for (const char* a : kAccepted) ok = ok || l.ends_with(a);
    if (!ok) why += "unexpected lint: " + l + "\n";
  }
  if (c.lines.empty()) why = "promtool exit status 3 without lint lines";
  return why;
}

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
