// Test support (header only): checks an exposition text with promtool, the Prometheus project's
// own checker, which scripts/setup.d/promtool.sh fetches into build/promtool/.
//
//   const std::string promtool = testing::Promtool();
//   if (promtool.empty()) ORV_MISSING_COMPONENT() << "promtool not found ...";
//   const auto c = testing::Check(promtool, text);
//   EXPECT_EQ(testing::Verdict(*c), "") << text;
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "orvane/common/lib/testenv/testenv.h"

namespace orvane::common::lib::metrics::testing {

// The promtool binary: the set-up step's, else one on PATH; empty when there is none.
inline std::string Promtool() {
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
inline std::optional<Checked> Check(const std::string& promtool, const std::string& text) {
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
inline std::string Verdict(const Checked& c) {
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

}  // namespace orvane::common::lib::metrics::testing
