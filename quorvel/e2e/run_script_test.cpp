// `make run`'s script (scripts/run.sh) with the executable under test: it writes the default
// configuration, starts the emulator and the service, prints curl lines that work as printed,
// and stops both on Ctrl-C (SIGINT). A second start with an operator in the configuration
// makes every printed line work, the unlocking sync and the registration included.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "quorvel/e2e/fixture_test.h"
#include "quorvel/sender/fakeoperator/fakeoperator.h"

namespace quorvel::e2e {
namespace {

namespace fakeop = ::quorvel::sender::fakeoperator;

// What a shell line prints.
std::string Shell(const std::string& line) {
  Process p({"/bin/bash", "-c", line});
  p.Wait();
  return p.Output();
}

// The printed command lines (indented by four blanks).
std::vector<std::string> CurlLines(const std::string& output) {
  std::vector<std::string> lines;
  std::istringstream in(output);
  for (std::string l; std::getline(in, l);) {
    if (l.rfind("    ", 0) == 0 && l.find("curl ") != std::string::npos) lines.push_back(l.substr(4));
  }
  return lines;
}

// The pids of the children of `parent` that run the executable under test.
std::vector<pid_t> Children(pid_t parent) {
  std::vector<pid_t> pids;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string s((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = s.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(s.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    std::error_code ec;
    if (ppid == parent && std::filesystem::read_symlink(e.path() / "exe", ec) == std::filesystem::canonical(ORV_QUORVEL_BIN)) {
      pids.push_back(static_cast<pid_t>(std::stol(name)));
    }
  }
  return pids;
}

bool Gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string s((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = s.rfind(')');
  return close != std::string::npos && close + 2 < s.size() && s[close + 2] == 'Z';
}

// One `make run`: started, its lines read, then ended with SIGINT; the lines.
class ScriptRun {
 public:
  ScriptRun(const std::string& dir, int port)
      : script_({"/bin/bash", ORV_SOURCE_DIR "/scripts/run.sh"},
                {std::string("QUORVEL=") + ORV_QUORVEL_BIN, "RUN_DIR=" + dir, "LISTEN=127.0.0.1:" + std::to_string(port)}) {
    ready_ = !script_.WaitFor("Ctrl-C stops the service and the emulator.", std::chrono::seconds(120)).empty();
    children_ = Children(script_.Pid());
  }
  // Ctrl-C: the script ends with status 0 and so do both of its children.
  void Interrupt() {
    ASSERT_EQ(children_.size(), 2u) << "the emulator and the service";
    script_.Signal(SIGINT);
    const int status = script_.Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << script_.Output();
    EXPECT_NE(script_.Output().find("stopped"), std::string::npos) << script_.Output();
    for (pid_t pid : children_) EXPECT_TRUE(Gone(pid)) << "child " << pid << " still runs";
  }
  bool Ready() const { return ready_; }
  std::string Output() { return script_.Output(); }

 private:
  Process script_;
  bool ready_ = false;
  std::vector<pid_t> children_;
};

TEST(E2ERunScript, DefaultConfigurationPrintedLinesAndCtrlC) {
  TempDir dir;
  const int port = FreePort();
  std::string fid;

  // A fresh run directory: the default configuration, and no operator.
  {
    ScriptRun run(dir.Path(), port);
    ASSERT_TRUE(run.Ready()) << run.Output();
    EXPECT_NE(run.Output().find("wrote the default configuration"), std::string::npos);
    EXPECT_NE(run.Output().find("http://127.0.0.1:" + std::to_string(port) + "/"), std::string::npos);
    const auto lines = CurlLines(run.Output());
    ASSERT_EQ(lines.size(), 7u) << run.Output();

    const Json list = Json::parse(Shell(lines[0]), nullptr, false);
    ASSERT_TRUE(list.is_array() && list.size() == 1) << list.dump();
    fid = list[0].value("FactoryID", "");
    EXPECT_NE(lines[1].find(fid), std::string::npos);
    EXPECT_EQ(Json::parse(Shell(lines[1]), nullptr, false).value("Locked", false), true);
    EXPECT_EQ(Json::parse(Shell(lines[2]), nullptr, false).value("ReceiptsCount", -1), 0);
    EXPECT_TRUE(Json::parse(Shell(lines[3]), nullptr, false).is_number_unsigned()) << lines[3];
    // Without an operator: as the printed note says.
    EXPECT_EQ(Json::parse(Shell(lines[4]), nullptr, false).value("Reason", ""), "server address list is empty");
    EXPECT_EQ(Json::parse(Shell(lines[6]), nullptr, false).value("Reason", ""), "9090 - LOCKED_SYNC_WITH_SERVER");
    run.Interrupt();
  }
  std::ifstream written(dir.Path() + "/api.ini");
  const std::string ini((std::istreambuf_iterator<char>(written)), std::istreambuf_iterator<char>());
  EXPECT_NE(ini.find("[server]"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(dir.Path() + "/db/zorb.db"));
  EXPECT_TRUE(std::filesystem::exists(dir.Path() + "/quorvel.log"));

  // With an operator added to the kept configuration, every printed line works.
  auto op = fakeop::Operator::New();
  ASSERT_TRUE(op.has_value()) << op.error().Text();
  auto server = fakeop::Server::Start([&](const fakeop::Received& r) { return (*op)->Handle(r); });
  ASSERT_TRUE(server.has_value()) << server.error().Text();
  std::ofstream(dir.Path() + "/api.ini", std::ios::app) << "\n[server]\naddress.0 = " << (*server)->Address() << "\n";
  {
    ScriptRun run(dir.Path(), port);
    ASSERT_TRUE(run.Ready()) << run.Output();
    EXPECT_EQ(run.Output().find("wrote the default configuration"), std::string::npos);
    const auto lines = CurlLines(run.Output());
    ASSERT_EQ(lines.size(), 7u) << run.Output();
    EXPECT_EQ(Json::parse(Shell(lines[0]), nullptr, false).size(), 1u);
    EXPECT_TRUE(Json::parse(Shell(lines[3]), nullptr, false).is_number_unsigned());
    EXPECT_EQ(Shell(lines[4]).find("Reason"), std::string::npos) << lines[4];  // unlocked
    EXPECT_EQ(Json::parse(Shell(lines[1]), nullptr, false).value("Locked", true), false);
    // The opening and the receipt take their time ("now") when their line runs; the drive
    // wants each later than the operation before (as the printed note says).
    NextSecond();
    EXPECT_EQ(Json::parse(Shell(lines[5]), nullptr, false), "OK") << lines[5];
    NextSecond();
    const Json sign = Json::parse(Shell(lines[6]), nullptr, false);
    EXPECT_EQ(sign.value("ReceiptSeq", 0), 1) << sign.dump();
    EXPECT_EQ(sign.value("FiscalSign", "").size(), 12u) << sign.dump();
    run.Interrupt();
  }
}

}  // namespace
}  // namespace quorvel::e2e
