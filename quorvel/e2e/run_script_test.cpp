// `make run`'s script (scripts/run.sh) with the executable under test: it writes the default
// configuration, starts the emulator, the operator's test server and the service, prints the
// curl lines of the whole cycle, each of which works as printed, and the lines that stop it
// from another terminal, which stop all three in order. QR generation is on: a registration
// answers the receipt's check link and its QR code. A second start keeps the configuration.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "orvane/common/lib/osfile/osfile.h"
#include "orvane/common/lib/testenv/component.h"
#include "quorvel/e2e/fixture_test.h"

namespace quorvel::e2e {
namespace {

namespace osfile = orvane::common::lib::osfile;

// What a shell line prints.
std::string Shell(const std::string& line) {
  Process p({"/bin/bash", "-c", line});
  p.Wait();
  return p.Output();
}

// The printed command lines (indented by four blanks).
std::vector<std::string> Printed(const std::string& output) {
  std::vector<std::string> lines;
  std::istringstream in(output);
  for (std::string l; std::getline(in, l);) {
    if (l.rfind("    ", 0) == 0) lines.push_back(l.substr(4));
  }
  return lines;
}

// The printed curl lines.
std::vector<std::string> CurlLines(const std::string& output) {
  std::vector<std::string> lines;
  for (const std::string& l : Printed(output)) {
    if (l.find("curl ") != std::string::npos) lines.push_back(l);
  }
  return lines;
}

// A file of /proc, "" when it cannot be read: the process may end between the open and the read
// (the read then fails with ESRCH).
std::string ProcFile(const std::string& path) {
  auto text = osfile::ReadFile(path);
  return text ? std::move(*text) : std::string();
}

// The pids of the children of `parent` that run the executable under test.
std::vector<pid_t> Children(pid_t parent) {
  std::vector<pid_t> pids;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string s = ProcFile(e.path() / "stat");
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

// The command of a child: "api", "test-server" or "fiscal-drive-emulator".
std::string Command(pid_t pid) {
  const std::string line = ProcFile("/proc/" + std::to_string(pid) + "/cmdline");
  for (const char* name : {"api", "test-server", "fiscal-drive-emulator"}) {
    if (line.find(std::string(1, '\0') + name + '\0') != std::string::npos) return name;
  }
  return line;
}

bool Gone(pid_t pid) {
  const std::string s = ProcFile("/proc/" + std::to_string(pid) + "/stat");
  if (s.empty()) return true;
  const auto close = s.rfind(')');
  return close != std::string::npos && close + 2 < s.size() && s[close + 2] == 'Z';
}

// One `make run`: started, its lines read, then stopped with a printed stop line.
class ScriptRun {
 public:
  // `asJob`: started the way a script's "&" job is (SIGINT ignored), in a session of its own,
  // so that it prints the line of a SIGINT to its process group.
  ScriptRun(const std::string& dir, int port, int page, bool asJob)
      : script_(Argv(asJob),
                {std::string("QUORVEL=") + ORV_QUORVEL_BIN, "RUN_DIR=" + dir, "LISTEN=127.0.0.1:" + std::to_string(port),
                 "PAGE=127.0.0.1:" + std::to_string(page)}) {
    ready_ = !script_.WaitFor("Ctrl-C here stops the service, the test server and the emulator, in that order.",
                              std::chrono::seconds(120))
                  .empty();
    for (pid_t pid : Children(script_.Pid())) children_[pid] = Command(pid);
  }
  // Runs the printed stop line that holds `signal` ("kill -INT" or "SIGTERM"): the script stops
  // the three, says "stopped" and ends with status 0, with no word of a child that ended.
  void Stop(const std::string& signal) {
    ASSERT_EQ(children_.size(), 3u) << "the emulator, the test server and the service";
    const auto printed = Printed(script_.Output());
    const auto line = std::find_if(printed.begin(), printed.end(), [&](const std::string& l) {
      return l.starts_with("kill ") && l.find(signal) != std::string::npos;
    });
    ASSERT_NE(line, printed.end()) << script_.Output();
    // Each child's end, seen by polling while the line runs: the service first, the emulator last.
    std::map<std::string, int> endedAt;
    std::thread watch([&] {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      for (int round = 0; endedAt.size() < children_.size() && std::chrono::steady_clock::now() < deadline; ++round) {
        for (const auto& [pid, name] : children_) {
          if (!endedAt.contains(name) && Gone(pid)) endedAt[name] = round;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    Shell(*line);
    const int status = script_.Wait();
    watch.join();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << script_.Output();
    EXPECT_NE(script_.Output().find("\nstopped\n"), std::string::npos) << script_.Output();
    EXPECT_EQ(script_.Output().find(" ended (status"), std::string::npos) << script_.Output();
    ASSERT_EQ(endedAt.size(), 3u) << "all three end";
    // Two seen in one round ended in either order (a loaded machine may hold the watch back);
    // a later one seen in an earlier round ended first.
    EXPECT_LE(endedAt["api"], endedAt["test-server"]);
    EXPECT_LE(endedAt["test-server"], endedAt["fiscal-drive-emulator"]);
  }
  bool Ready() const { return ready_; }
  std::string Output() { return script_.Output(); }

 private:
  static std::vector<std::string> Argv(bool asJob) {
    const std::string script = std::string(ORV_SOURCE_DIR) + "/scripts/run.sh";
    if (!asJob) return {"/bin/bash", script};
    return {"/usr/bin/setsid", "/bin/bash", "-c", "trap '' INT; exec /bin/bash \"$0\"", script};
  }

  Process script_;
  bool ready_ = false;
  std::map<pid_t, std::string> children_;  // pid: command
};

// Every printed line runs as printed, in order: the whole cycle from the POS to the drive, to
// the test server and back.
TEST(E2ERunScript, EveryPrintedLineRunsTheWholeCycleAndStopsAllInOrder) {
  TempDir dir;
  bool zbarMissing = false;
  const int port = FreePort();
  const int page = FreePort();
  {
    ScriptRun run(dir.Path(), port, page, true);
    ASSERT_TRUE(run.Ready()) << run.Output();
    const std::string out = run.Output();
    EXPECT_NE(out.find("wrote the default configuration"), std::string::npos);
    EXPECT_NE(out.find("http://127.0.0.1:" + std::to_string(port) + "/"), std::string::npos);
    EXPECT_NE(out.find("sync-state page http://127.0.0.1:" + std::to_string(page) + "/state"), std::string::npos) << out;
    EXPECT_NE(out.find("device port 127.0.0.1:"), std::string::npos) << out;
    const auto lines = CurlLines(out);
    ASSERT_EQ(lines.size(), 12u) << out;
    const auto printed = Printed(out);

    const Json list = Json::parse(Shell(lines[0]), nullptr, false);
    ASSERT_TRUE(list.is_array() && list.size() == 1) << list.dump();
    const std::string fid = list[0].value("FactoryID", "");
    EXPECT_NE(lines[1].find(fid), std::string::npos);
    EXPECT_EQ(Json::parse(Shell(lines[1]), nullptr, false).value("Locked", false), true);
    EXPECT_EQ(Json::parse(Shell(lines[2]), nullptr, false).value("ReceiptsCount", -1), 0);
    // Unlock on the page (a redirect back to it), then the drive's sync takes it.
    EXPECT_EQ(Shell(lines[3]), "307\n") << lines[3];
    const std::string synced = Shell(lines[4]);
    EXPECT_EQ(synced.find("Reason"), std::string::npos) << lines[4] << "\n" << synced;
    EXPECT_EQ(Json::parse(Shell(lines[1]), nullptr, false).value("Locked", true), false);
    // The opening and the receipts take their time ("now") when their line runs; the drive
    // wants each later than the operation before (as the printed note says).
    NextSecond();
    EXPECT_EQ(Json::parse(Shell(lines[5]), nullptr, false), "OK") << lines[5];
    NextSecond();
    EXPECT_TRUE(Json::parse(Shell(lines[6]), nullptr, false).is_number_unsigned()) << lines[6];
    NextSecond();
    const Json sign = Json::parse(Shell(lines[7]), nullptr, false);
    EXPECT_EQ(sign.value("ReceiptSeq", 0), 1) << sign.dump();
    EXPECT_EQ(sign.value("FiscalSign", "").size(), 12u) << sign.dump();
    // The answer carries the receipt's check link, filled from the sample template, and its QR
    // code, which reads back as the link; the printed qrcode line, with the answer's values,
    // draws the same code.
    std::string digits = sign.value("DateTime", "");
    std::erase_if(digits, [](char c) { return c < '0' || c > '9'; });
    const std::string link = "https://check.example/?t=" + sign.value("TerminalID", "") + "&r=1&c=" + digits +
                             "&s=" + sign.value("FiscalSign", "");
    EXPECT_EQ(digits.size(), 14u) << sign.dump();
    EXPECT_EQ(sign.value("QRCodeURL", ""), link) << sign.dump();
    const std::string image = sign.value("QRCodeImage64", "");
    ASSERT_FALSE(image.empty()) << sign.dump();
    const std::string png = dir.Path() + "/receipt-qr.png";
    EXPECT_EQ(Shell("echo '" + image + "' | base64 -d >" + png + " && head -c 4 " + png + " | tail -c 3"), "PNG");
    const auto qr = std::find_if(printed.begin(), printed.end(),
                                 [](const std::string& l) { return l.find(" devtool qrcode ") != std::string::npos; });
    ASSERT_NE(qr, printed.end()) << out;
    std::string draw = *qr;
    for (const auto& [word, value] : {std::pair<std::string, std::string>{" TerminalID", sign.value("TerminalID", "")},
                                      {" ReceiptSeq", "1"},
                                      {" YYYYMMDDhhmmss", digits},
                                      {" FiscalSign", sign.value("FiscalSign", "")}}) {
      const auto at = draw.find(word);
      ASSERT_NE(at, std::string::npos) << word << " in " << draw;
      draw.replace(at + 1, word.size() - 1, value);
    }
    const std::string picture = Shell(draw);
    EXPECT_NE(picture.find("\xe2\x96\x88\xe2\x96\x88"), std::string::npos) << draw << "\n" << picture;
    EXPECT_GE(std::count(picture.begin(), picture.end(), '\n'), 29) << picture;
    const std::string drawn = dir.Path() + "/drawn-qr.png";
    EXPECT_EQ(Shell(draw + " -f png --size 150 | base64 -d >" + drawn + " && echo ok"), "ok\n");
    if (Shell("command -v zbarimg").empty()) {
      zbarMissing = true;
    } else {
      EXPECT_EQ(Shell("zbarimg --raw -q " + png + " 2>/dev/null"), link + "\n");
      EXPECT_EQ(Shell("zbarimg --raw -q " + drawn + " 2>/dev/null"), link + "\n");
    }
    // The full receipt goes to the operator and is acknowledged on the drive; no receipt
    // file is left to send after it.
    const Json full = Json::parse(Shell(lines[8]), nullptr, false);
    ASSERT_EQ(full.value("Items", Json::array()).size(), 1u) << full.dump();
    EXPECT_EQ(full["Items"][0].value("StatusText", ""), "Acknowledged") << full.dump();
    EXPECT_EQ(Json::parse(Shell(lines[9]), nullptr, false), Json::object()) << lines[9];
    NextSecond();
    EXPECT_EQ(Json::parse(Shell(lines[10]), nullptr, false), "OK") << lines[10];
    const Json z = Json::parse(Shell(lines[11]), nullptr, false);
    ASSERT_EQ(z.value("Items", Json::array()).size(), 1u) << z.dump();
    EXPECT_EQ(z["Items"][0].value("StatusText", ""), "Acknowledged") << z.dump();
    // A SIGINT to the process group of a run started with SIGINT ignored.
    run.Stop("kill -INT");
  }
  EXPECT_TRUE(std::filesystem::exists(dir.Path() + "/db/zorb.db"));
  EXPECT_TRUE(std::filesystem::exists(dir.Path() + "/quorvel.log"));
  // The operator's storage tree: the receipt's and the Z-report's documents, nothing refused.
  std::vector<std::string> kinds;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir.Path() + "/storage")) {
    if (e.is_regular_file()) kinds.push_back(e.path().extension().string());
  }
  std::sort(kinds.begin(), kinds.end());
  EXPECT_EQ(kinds, (std::vector<std::string>{".json", ".json", ".pr5", ".zr5"}));

  // A second start keeps the configuration; a SIGTERM, as make passes one on, stops it.
  {
    ScriptRun run(dir.Path(), port, page, false);
    ASSERT_TRUE(run.Ready()) << run.Output();
    EXPECT_EQ(run.Output().find("wrote the default configuration"), std::string::npos);
    EXPECT_EQ(run.Output().find("kill -INT"), std::string::npos) << "not its own process group";
    run.Stop("SIGTERM");
  }
  if (zbarMissing) ORV_MISSING_COMPONENT() << "zbarimg cannot run here: the QR images were not read back";
}

}  // namespace
}  // namespace quorvel::e2e
