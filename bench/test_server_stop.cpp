// The test server stopped under overload: many devices send large requests of good files at
// once, and SIGINT comes a moment after the last byte was sent. The release executable
// (`quorvel devtool test-server` on loopback, optionally pinned to some cores), its storage in
// a scratch directory, run after run:
//
//   test_server_stop [--runs 9] [--after 0.3,1.0] [--requests 600] [--files 64] [--cpus 0-2]
//                    [--bound 5.5] [--resend next-minute|now|off] [--exe path] [--keep]
//
// Before any run, requests x files distinct good files (from the emulated drive, thirds of each
// kind: full receipts v20, receipt files v2, Z-reports v2) are framed into `requests` format-6
// requests (quorvel/sender/load). Per run (for each delay of --after, --runs times): a fresh
// server; every request sent at once, each on a connection of its own; SIGINT `after` seconds
// after the last request was sent; then, per run:
//
//   exit      the exit status and the time from SIGINT to the exit (goal: 0, within --bound)
//   answers   answered 0 with every file acknowledged (the goal for each: all its files
//             stored), and the others: answered with another status, closed unanswered, not
//             connected
//   stored    requests not answered 0 with any of their files stored (goal: none), requests
//             answered 0 with a file missing (goal: none)
//   hidden    hidden files (".tmp-...") left in the storage tree (goal: none)
//   resend    the device's resend: a new server on the same storage gets every request not
//             answered 0 again (with "next-minute", the default, in a later minute than the
//             stop, where a file stored before would be stored a second time) and must answer
//             each 0; then the files stored twice (one name in two places; goal: none)
//
// and the totals. Exit status 1 when a goal is missed in any run.
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "bench/bench_process.h"
#include "orvane/common/lib/codec/terminal_id.h"
#include "orvane/common/lib/logger/logger.h"
#include "orvane/common/lib/netio/fd_stream.h"
#include "orvane/common/lib/netio/net.h"
#include "orvane/common/lib/testenv/paths.h"
#include "orvane/common/lib/tlv/tlv.h"
#include "orvane/gw/message/frame.h"
#include "orvane/gw/message/message6/message6.h"
#include "quorvel/sender/load/load.h"

namespace {

namespace bp = bench_process;
namespace load = quorvel::sender::load;
namespace netio = orvane::common::lib::netio;
namespace codec = orvane::common::lib::codec;
namespace message = orvane::gw::message;
namespace m6 = orvane::gw::message::message6;
namespace tlv = orvane::common::lib::tlv;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

struct Options {
  int Runs = 9;
  std::vector<double> After = {0.3, 1.0};
  int Requests = 600;
  int Files = 64;
  std::string CPUs = "0-2";
  double Bound = 5.5;
  std::string Resend = "next-minute";
  std::string Exe = ORV_QUORVEL_BIN;
  bool Keep = false;  // keep the scratch directory (the servers' logs)
};

Options Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--keep") {
      o.Keep = true;
      continue;
    }
    if (i + 1 >= argc) {
      bp::Die("usage: test_server_stop [--runs R] [--after 0.3,1.0] [--requests N] [--files M] [--cpus LIST] "
              "[--bound S] [--resend next-minute|now|off] [--exe PATH] [--keep]");
    }
    const std::string v = argv[++i];
    if (a == "--runs") o.Runs = std::atoi(v.c_str());
    else if (a == "--after") o.After = bp::List(v, 0.0);
    else if (a == "--requests") o.Requests = std::atoi(v.c_str());
    else if (a == "--files") o.Files = std::atoi(v.c_str());
    else if (a == "--cpus") o.CPUs = v;
    else if (a == "--bound") o.Bound = std::atof(v.c_str());
    else if (a == "--resend") o.Resend = v;
    else if (a == "--exe") o.Exe = v;
    else bp::Die("unknown option " + a);
  }
  if (o.Runs < 1 || o.Requests < 3 || o.Files < 1 || o.Files > 64 || o.Bound <= 0) bp::Die("bad option value");
  if (o.Resend != "next-minute" && o.Resend != "now" && o.Resend != "off") bp::Die("bad --resend " + o.Resend);
  return o;
}

// ---- the server ----

using Server = bp::TestServer;

// A server on `storage` (kept between the stop and the resend), its log appended to `log`.
Server StartServer(const Options& o, const std::string& storage, const std::string& log) {
  std::vector<std::string> command;
  if (!o.CPUs.empty()) command = {"/usr/bin/taskset", "-c", o.CPUs};
  command.push_back(o.Exe);
  return bp::StartTestServer(command, storage, log);
}

// A format-6 request without files: answered 0 once the services serve, nothing stored.
message::EncodedFrame Probe() {
  m6::Request r;
  r.TerminalID = codec::NewTerminalIDFromString("UZ123456789012").value();
  r.LocalTime = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  return r.Frame(6).value();
}

// The status code of a format-6 answer, or -1 when it has none.
int Status(const message::Message6& m) {
  auto tvs = tlv::Decode(m.TlvBody);
  if (!tvs) return -1;
  m6::Response resp;
  tlv::UTags unknown;
  if (!resp.UnmarshalTLV(*tvs, message::ResponseTag, unknown) || !resp.StatusInfo) return -1;
  return resp.StatusInfo->StatusCode;
}

void WaitServing(const Server& s) {
  const message::EncodedFrame probe = Probe();
  const auto until = Clock::now() + 30s;
  for (;;) {
    if (auto a = load::Exchange(s.Address, probe, 10s); a && Status(*a) == 0) return;
    if (Clock::now() > until) bp::Die("the test server does not answer");
    std::this_thread::sleep_for(10ms);
  }
}

// ---- the storage tree ----

struct Tree {
  std::multiset<std::string> Names;  // every stored file's name, as often as it is stored
  long Hidden = 0;                   // names beginning with "."
  long Errors = 0;                   // files under errors/
};

Tree Scan(const std::string& storage) {
  Tree t;
  std::error_code ec;
  const std::string errors = storage + "/errors/";
  for (auto it = std::filesystem::recursive_directory_iterator(storage, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    const std::string name = it->path().filename().string();
    if (name.starts_with(".")) {
      ++t.Hidden;
    } else if (it->path().string().starts_with(errors)) {
      ++t.Errors;
    } else {
      t.Names.insert(name);
    }
  }
  return t;
}

// ---- one run ----

enum class Answer { Zero, Other, Closed, NotConnected, TimedOut };

struct RunResult {
  double After = 0;
  int Status = 0;  // as waitpid gives it
  double ExitSeconds = 0;
  std::map<Answer, int> Count;
  std::map<int, int> Statuses;   // the other statuses answered
  int NonZeroWithFiles = 0;      // requests not answered 0 with any file stored
  long FilesOfNonZero = 0;       // their files stored
  int ZeroMissing = 0;           // requests answered 0 with a file missing
  long Hidden = 0, Errors = 0;
  long Stored = 0;
  int Resent = 0, ResentNotZero = 0;
  long Twice = 0;                // names stored more than once after the resend
  long HiddenAfterResend = 0;
  bool ResendDone = false;
  std::string Load;              // the machine's load average when SIGINT was sent
  std::string Cut;               // what the server logged of its cut: "storing N, ended after M ms"
};

// What the server's log says of the cut of its drain ("-" when it cut nothing).
std::string CutOf(const std::string& log) {
  const std::string text = bp::ReadFile(log);
  const auto open = text.rfind("device connections open, ");
  const auto ended = text.rfind("every device connection and every store step ended ");
  if (ended == std::string::npos) return "-";
  if (open == std::string::npos || ended == std::string::npos) return "-";
  const std::string storing = text.substr(open + 25, text.find(' ', open + 25) - open - 25);
  const std::string endedText = "every device connection and every store step ended ";
  const auto at = ended + endedText.size();
  return "storing " + storing + ", ended after " + text.substr(at, text.find(' ', at) - at) + " ms";
}

bool Exited0(int st) { return WIFEXITED(st) && WEXITSTATUS(st) == 0; }

std::string ExitText(int st) {
  if (WIFEXITED(st)) return "exit " + std::to_string(WEXITSTATUS(st));
  if (WIFSIGNALED(st)) return std::string("signal ") + strsignal(WTERMSIG(st));
  return "?";
}

int MinuteNow() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return tm.tm_hour * 60 + tm.tm_min;
}

// Sends `requests` again as devices do (8 at a time); the count of answers other than 0.
int Resend(const Server& s, const std::vector<const load::Prepared*>& requests) {
  std::atomic<std::size_t> next{0};
  std::atomic<int> bad{0};
  std::vector<std::thread> devices;
  for (int d = 0; d < 8; ++d) {
    devices.emplace_back([&] {
      for (std::size_t i; (i = next.fetch_add(1)) < requests.size();) {
        auto a = load::Exchange(s.Address, requests[i]->Frame, 120s);
        if (!a || !load::CheckAnswer(*requests[i], *a)) ++bad;
      }
    });
  }
  for (auto& t : devices) t.join();
  return bad.load();
}

RunResult OneRun(const Options& o, const std::string& dir, int index, double after,
                 const std::vector<load::Prepared>& requests) {
  RunResult r;
  r.After = after;
  const std::string storage = dir + "/run" + std::to_string(index);
  const std::string log = storage + ".log";
  Server s = StartServer(o, storage, log);
  WaitServing(s);

  struct Device {
    Answer Got = Answer::NotConnected;
    std::optional<message::Message6> Frame;  // the answer, when one came
  };
  std::vector<Device> devs(requests.size());
  std::atomic<std::size_t> sent{0};
  std::vector<std::thread> threads;
  threads.reserve(requests.size());
  for (std::size_t i = 0; i < requests.size(); ++i) {
    threads.emplace_back([&, i] {
      auto fd = netio::DialTCP(s.Address, 10s);
      if (!fd) {
        ++sent;
        return;
      }
      netio::FdStream stream(*fd);
      stream.SetWriteDeadline(netio::FdStream::Clock::now() + 30s);
      (void)stream.Write(requests[i].Frame.Bytes());
      ++sent;
      stream.SetReadDeadline(netio::FdStream::Clock::now() + 120s);
      message::Message6 m;
      auto [got, err] = m.Read(stream, -1, false);
      if (err.IsNil()) {
        devs[i].Got = load::CheckAnswer(requests[i], m) ? Answer::Zero : Answer::Other;
        devs[i].Frame = std::move(m);
      } else {
        devs[i].Got = err.Text().find("timeout") != std::string::npos ? Answer::TimedOut : Answer::Closed;
      }
      ::close(*fd);
    });
  }
  while (sent.load() < requests.size()) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(std::chrono::duration<double>(after));
  r.Load = bp::ReadFile("/proc/loadavg").substr(0, bp::ReadFile("/proc/loadavg").find(' '));
  const auto interrupted = Clock::now();
  ::kill(s.Pid, SIGINT);
  int st = 0;
  ::waitpid(s.Pid, &st, 0);
  r.ExitSeconds = std::chrono::duration<double>(Clock::now() - interrupted).count();
  r.Status = st;
  std::erase(bp::Children, s.Pid);
  for (auto& t : threads) t.join();
  const int stopMinute = MinuteNow();
  r.Cut = CutOf(log);

  const Tree tree = Scan(storage);
  r.Hidden = tree.Hidden;
  r.Errors = tree.Errors;
  r.Stored = static_cast<long>(tree.Names.size());
  std::vector<const load::Prepared*> again;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const load::Prepared& q = requests[i];
    const Answer a = devs[i].Got;
    if (a == Answer::Other) ++r.Statuses[Status(*devs[i].Frame)];
    ++r.Count[a];
    long stored = 0;
    for (const load::SentFile& f : q.Files) stored += tree.Names.contains(f.StoredName) ? 1 : 0;
    if (a == Answer::Zero) {
      if (stored != static_cast<long>(q.Files.size())) ++r.ZeroMissing;
    } else {
      again.push_back(&q);
      if (stored > 0) {
        ++r.NonZeroWithFiles;
        r.FilesOfNonZero += stored;
      }
    }
  }

  if (o.Resend != "off" && !again.empty()) {
    Server s2 = StartServer(o, storage, log);
    WaitServing(s2);
    if (o.Resend == "next-minute") {
      while (MinuteNow() == stopMinute) std::this_thread::sleep_for(200ms);
    }
    r.Resent = static_cast<int>(again.size());
    r.ResentNotZero = Resend(s2, again);
    const int st2 = bp::Stop(s2.Pid, SIGINT, 60s);
    if (!Exited0(st2)) std::printf("  (the resend's server ended with %s)\n", st2 == -1 ? "a kill" : ExitText(st2).c_str());
    const Tree after = Scan(storage);
    for (auto it = after.Names.begin(); it != after.Names.end(); it = after.Names.upper_bound(*it)) {
      if (after.Names.count(*it) > 1) r.Twice += static_cast<long>(after.Names.count(*it)) - 1;
    }
    r.HiddenAfterResend = after.Hidden;
    r.ResendDone = true;
  }
  std::error_code ec;
  if (!o.Keep) std::filesystem::remove_all(storage, ec);
  return r;
}

bool Good(const Options& o, const RunResult& r) {
  return Exited0(r.Status) && r.ExitSeconds <= o.Bound && r.NonZeroWithFiles == 0 && r.ZeroMissing == 0 &&
         r.Hidden == 0 && r.Twice == 0 && r.HiddenAfterResend == 0 && r.ResentNotZero == 0;
}

void Print(const Options& o, int n, const RunResult& r) {
  std::string others;
  for (const auto& [status, count] : r.Statuses) {
    char one[32];
    std::snprintf(one, sizeof one, "%s%dx%d", others.empty() ? "" : ",", count, status);
    others += one;
  }
  const auto c = [&](Answer a) { return r.Count.contains(a) ? r.Count.at(a) : 0; };
  std::printf("%3d %5.1f %-14s %6.2f %5d %5d %-14s %6d %5d %6d %7d/%-6ld %6ld %6ld", n, r.After,
              ExitText(r.Status).c_str(), r.ExitSeconds, c(Answer::Zero),
              c(Answer::Other) + c(Answer::Closed) + c(Answer::NotConnected) + c(Answer::TimedOut),
              others.empty() ? "-" : others.c_str(), c(Answer::Closed), c(Answer::NotConnected) + c(Answer::TimedOut),
              r.ZeroMissing, r.NonZeroWithFiles, r.FilesOfNonZero, r.Hidden, r.Errors);
  if (r.ResendDone) {
    std::printf("  resent %d (not 0: %d), twice %ld, hidden %ld", r.Resent, r.ResentNotZero, r.Twice,
                r.HiddenAfterResend);
  }
  std::printf("  load %s; cut: %s  %s\n", r.Load.c_str(), r.Cut.c_str(), Good(o, r) ? "ok" : "MISSED");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  bp::ProgramName = "test_server_stop";
  const Options o = Parse(argc, argv);
  ::signal(SIGPIPE, SIG_IGN);
  {
    namespace logger = orvane::common::lib::logger;
    logger::Log().SetOutput(std::make_shared<logger::FdWriter>(::open("/dev/null", O_WRONLY | O_CLOEXEC), true));
  }
  const std::string dir = bp::MakeScratch("test_server_stop");
  if (!o.Keep) bp::Scratch = dir;

  const auto prep = Clock::now();
  const int perKind = (o.Requests + 2) / 3;
  auto files = load::MakeFiles(perKind * o.Files);
  if (!files) bp::Die("making the drive's files: " + files.error().Text());
  auto requests = load::MakeRequests(*files, o.Files, perKind);
  if (!requests || static_cast<int>(requests->size()) < o.Requests) bp::Die("not enough requests");
  requests->resize(static_cast<std::size_t>(o.Requests));
  std::printf("test server stop: %d requests of %d good files each (%d files, made in %.0f s), sent at once; SIGINT "
              "after %s s; %s%s; goal: exit 0 within %.1f s\n",
              o.Requests, o.Files, o.Requests * o.Files, std::chrono::duration<double>(Clock::now() - prep).count(),
              [&] {
                std::string s;
                for (double a : o.After) {
                  char one[32];
                  std::snprintf(one, sizeof one, "%s%.1f", s.empty() ? "" : ",", a);
                  s += one;
                }
                return s;
              }()
                  .c_str(),
              o.CPUs.empty() ? "not pinned" : ("pinned to cores " + o.CPUs).c_str(),
              o.Resend == "off" ? "" : ("; resend " + o.Resend).c_str(), o.Bound);
  std::printf("%3s %5s %-14s %6s %5s %5s %-14s %6s %5s %6s %14s %6s %6s\n", "run", "after", "exit", "took s",
              "ans 0", "not 0", "not 0: status", "closed", "lost", "0 miss", "not 0 w/ files", "hidden", "errors");
  std::vector<RunResult> all;
  int n = 0;
  for (double after : o.After) {
    for (int i = 0; i < o.Runs; ++i) {
      RunResult r = OneRun(o, dir, ++n, after, *requests);
      Print(o, n, r);
      all.push_back(std::move(r));
    }
  }
  int good = 0, zero = 0, other = 0, nonZeroWithFiles = 0;
  long hidden = 0, twice = 0;
  double slowest = 0;
  for (const RunResult& r : all) {
    good += Good(o, r) ? 1 : 0;
    for (const auto& [a, c] : r.Count) (a == Answer::Zero ? zero : other) += c;
    nonZeroWithFiles += r.NonZeroWithFiles;
    hidden += r.Hidden + r.HiddenAfterResend;
    twice += r.Twice;
    slowest = std::max(slowest, r.ExitSeconds);
  }
  std::printf("total: %d of %zu runs met every goal; answered 0: %d, not 0: %d; not 0 with files stored: %d; hidden "
              "files: %ld; stored twice after the resend: %ld; slowest exit %.2f s\n",
              good, all.size(), zero, other, nonZeroWithFiles, hidden, twice, slowest);
  std::error_code ec;
  if (o.Keep) {
    std::printf("kept: %s\n", dir.c_str());
  } else {
    std::filesystem::remove_all(dir, ec);
  }
  return good == static_cast<int>(all.size()) ? 0 : 1;
}
