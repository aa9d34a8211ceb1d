/*
 * Runs the collector on an in-process bus over a temporary directory and checks the stored files,
 * the log lines and the collision counter. `Collector` sets up the app and its bus, `Running` runs
 * it, and `Report` publishes one message and waits for its handling, so the checks after it see
 * the finished result. The refusal test compares a snapshot of the whole temporary tree before and
 * after, which also shows files written outside the errors directory.
 */
#include "orvane/errors/app/app.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "orvane/common/lib/logger/logtest/lines.h"
#include "orvane/common/lib/testenv/testenv.h"
#include "orvane/test-server/service/local_bus.h"
#include "orvane/test-server/service/running_test.h"

namespace orvane::errors::app {
namespace {

using namespace std::chrono_literals;
namespace logtest = ::orvane::common::lib::logger::logtest;
namespace testenv = ::orvane::common::lib::testenv;
namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so a missing report shows up as a text
// mismatch.
std::string Read(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Lists each entry below `root` as its relative path, file type number and, for a regular file,
// its size. Links are recorded as links and not entered. Contents are not part of the line, so a
// change that keeps the size needs a separate `Read`.
std::set<std::string> Tree(const std::string& root) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const auto st = e.symlink_status();
    std::string line = fs::relative(e.path(), root).string() + " " + std::to_string(static_cast<int>(st.type()));
    if (st.type() == fs::file_type::regular) line += " " + std::to_string(e.file_size());
    out.insert(line);
  }
  return out;
}

using Running = test_server::service::testing::Running<App>;

// `dir` is built from `tmp` in its initialiser, so `tmp` must stay declared before it. The
// constructor sets the bus, directory and subjects, which has to happen before `Running` starts
// the app.
struct Collector {
  testenv::TempDir tmp;
  std::string dir = tmp.Path() + "/storage/errors";
  std::shared_ptr<test_server::service::localBus> b = test_server::service::NewLocalBus();
  App a;
  Collector() {
    a.Buz = b;
    a.ErrorsDir = dir;
    a.Subjects = {"error.>"};
  }
  // Publishes one report and waits until it was handled.
  void Report(const std::string& subject, const std::vector<std::string>& path, const std::vector<std::string>& errs,
              const std::string& body) {
    auto m = b->Message(subject);
    m->AddHeader("client-tcp-addr", "10.0.0.5:40112");
    // An empty `path` sends no header at all, while a list holding "" sends an empty one; both
    // cases are tested.
    for (const auto& p : path) m->AddHeader("trace-file-path", p);
    for (const auto& e : errs) m->AddHeader("error", e);
    m->SetBody({body.begin(), body.end()});
    ASSERT_TRUE(m->Send());
    // Handling happens on another thread; without this wait the checks would race with the store.
    ASSERT_TRUE(b->Wait(10s));
  }
};

TEST(ErrorsApp, StoresReportsFromErrorSubjects) {
  Collector c;
  Running run(c.a);
  logtest::Lines lines;
  c.Report("error.receipt.full8.vaidate", {"2024/03/03/09/05/x-error.txt"}, {"bad tag", "bad sign"}, "a = 1\n\nstack");
  const std::string path = c.dir + "/2024/03/03/09/05/x-error.txt";
  // Three line feeds stand before the body: one ends the last ERROR line and two come from the
  // separator.
  EXPECT_EQ(Read(path), "CLIENT-TCP-ADDRESS: 10.0.0.5:40112\nERROR: bad tag\nERROR: bad sign\n\n\na = 1\n\nstack");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask covers the write bits of owner, group and others, so the check holds under any umask.
  EXPECT_EQ(st.st_mode & 0222, 0u) << "read-only";
  EXPECT_TRUE(lines.Has("trace: error subject: error.receipt.full8.vaidate")) << lines.Text();
  EXPECT_TRUE(lines.Has("trace: trace file: 2024/03/03/09/05/x-error.txt"));

  // The leading "./" is cleaned away, so the file lands in `a`. With no errors there is no ERROR
  // line, and the body follows the address line and the two separator line feeds.
  c.Report("error.zreport.zreport0.decode", {"./a/y-error.txt"}, {}, "body");
  EXPECT_EQ(Read(c.dir + "/a/y-error.txt"), "CLIENT-TCP-ADDRESS: 10.0.0.5:40112\n\n\nbody");
  EXPECT_TRUE(lines.Get("warning").empty()) << lines.Text();
}

// Refused paths are dropped with their warning and write nothing; a report that cannot be
// stored (a file where a directory must go) is dropped with "failed to save error data"; a
// report whose path is taken (a report, a link planted at its name) is dropped with an error
// line and counted, and what is there stays.
TEST(ErrorsApp, RefusalsAndFailuresWriteNothing) {
  Collector c;
  Running run(c.a);
  // This report creates the errors directory, which the link and the plain file below need, and
  // its own file serves later as a taken path.
  c.Report("error.receipt.full8.decode", {"first.txt"}, {}, "x");
  const std::string outside = c.tmp.Path() + "/outside";
  ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
  std::ofstream(outside + "/victim") << "keep";
  ASSERT_EQ(::symlink((outside + "/victim").c_str(), (c.dir + "/link.txt").c_str()), 0);
  std::ofstream(c.dir + "/plain") << "x";
  // Taken after everything is planted, so the final comparison shows only what the refused reports
  // changed.
  const auto before = Tree(c.tmp.Path());

  // The two paths with a NUL are built with an explicit length, since a plain literal would end at
  // the NUL. The first also holds "..", and expects that warning because the ".." check runs
  // before the one for control characters.
  struct Case {
    std::vector<std::string> path;
    std::string warning;
  } cases[] = {
      {{}, "trace-file-path is not set"},
      {{""}, "trace-file-path is not set"},
      {{"a/../b.txt"}, "trace-file-path contains [..]"},
      {{"a/x..y-error.txt"}, "trace-file-path contains [..]"},
      {{"../../outside/z.txt"}, "trace-file-path contains [..]"},
      {{"/tmp/abs.txt"}, "trace-file-path starts with [/]"},
      {{"a/b\nc.txt"}, "trace-file-path contains control characters"},
      {{std::string("a\0/../../b", 10)}, "trace-file-path contains [..]"},
      {{std::string("a\0b.txt", 7)}, "trace-file-path contains control characters"},
  };
  for (const auto& tc : cases) {
    logtest::Lines lines;
    c.Report("error.receipt.full8.decode", tc.path, {"e"}, "evil");
    // Comparing the whole list also proves that one refusal logs exactly one warning.
    EXPECT_EQ(lines.Get("warning"), std::vector<std::string>{tc.warning}) << (tc.path.empty() ? "" : tc.path[0]);
  }
  {
    logtest::Lines lines;
    c.Report("error.receipt.full8.decode", {"plain/x.txt"}, {"e"}, "evil");
    const auto warns = lines.Get("warning");
    ASSERT_EQ(warns.size(), 1u) << lines.Text();
    EXPECT_TRUE(warns[0].starts_with("failed to save error data: ")) << warns[0];
  }
  for (const char* p : {"link.txt", "first.txt"}) {
    logtest::Lines lines;
    // The counter belongs to the whole process, so only its increase is checked. This `before`
    // hides the tree snapshot of the same name inside the loop.
    const double before = CollisionCount().Value({});
    c.Report("error.receipt.full8.decode", {p}, {"e1", "e2"}, "evil");
    EXPECT_TRUE(lines.Get("warning").empty()) << lines.Text();
    EXPECT_EQ(lines.Get("error"),
              std::vector<std::string>{std::string("error report not stored, its trace file exists: ") + p +
                                       " (client-tcp-addr 10.0.0.5:40112, errors: e1; e2)"})
        << lines.Text();
    EXPECT_EQ(CollisionCount().Value({}) - before, 1.0);
  }
  EXPECT_EQ(Tree(c.tmp.Path()), before);
  // The snapshot holds only sizes, so the link's target is read to show its text is unchanged.
  EXPECT_EQ(Read(outside + "/victim"), "keep");
}

}  // namespace
}  // namespace orvane::errors::app
