// Error reports of the operator side under bursts of failing files: the answer times and memory
// of `quorvel devtool test-server`, and the report files it stores.
//
//   error_reports [--server PATH] [--burst B] [--files N] [--group G] [--settle S]
//
// Every file is a short receipt of file version 1 whose record is a 229-byte register answer:
// its processor refuses it for its size ("bad receipt data size 229"), renders the stack trace
// of its error report, and the error collector stores the report under the trace-file path that
// the failure acknowledgement names. Each record carries its own number in its first 16 bytes
// and one cipher key in the clear at bytes 191..222. A device sends one file per connection, as
// the sync client of a device with one unsent file does (connect, one frame, one answer, close).
//
//   burst    a fresh test server (PATH, default this executable as quorvel; its log level
//            info), idle for 2 s; then B devices at once (default 128): cold, the first stacks
//            the server names. Per answer its time; the server's resident memory idle, at its
//            peak during the burst (VmHWM) and S seconds (default 10) after the last answer.
//            Then B more devices at once, warm: their answer times.
//   reports  on the same server, N more files (default 2000) in bursts of G devices at once
//            (default 64). Then the storage tree: one report file per file sent; the path of
//            each failure acknowledgement holds the report of that very file (its number in
//            "encryptedReceiptHeader"); no two acknowledgements name one path; no report holds a
//            4-byte run of the cipher key; every report's stack names file and line for each
//            frame of the program's own code (no "pc=0x" frame inside the server executable's
//            mapping); the server logged no collision ("error report not stored").
//
// Goals (printed, not failed): idle resident memory at most 20 MB; every answer of the cold
// burst within 1 s; resident memory grows by at most 50 MB and is within 10 MB of idle S
// seconds after. Exit status 1 when an answer or a check fails.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <latch>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "bench/bench_process.h"
#include "orvane/common/lib/codec/terminal_id.h"
#include "orvane/common/lib/format/format.h"
#include "orvane/common/lib/tlv/tlv.h"
#include "orvane/gw/message/message6/message6.h"
#include "quorvel/cmd/root.h"
#include "quorvel/sender/load/load.h"

namespace {

namespace bp = bench_process;
namespace load = quorvel::sender::load;
namespace codec = orvane::common::lib::codec;
namespace format = orvane::common::lib::format;
namespace message = orvane::gw::message;
namespace message6 = orvane::gw::message::message6;
namespace tlv = orvane::common::lib::tlv;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

struct Options {
  std::string Server;
  int Burst = 128;
  int Files = 2000;
  int Group = 64;
  int Settle = 10;
};

Options Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) bp::Die("missing value of " + a);
    const std::string v = argv[++i];
    if (a == "--server") {
      o.Server = v;
    } else if (a == "--burst") {
      o.Burst = std::stoi(v);
    } else if (a == "--files") {
      o.Files = std::stoi(v);
    } else if (a == "--group") {
      o.Group = std::stoi(v);
    } else if (a == "--settle") {
      o.Settle = std::stoi(v);
    } else {
      bp::Die("unknown option " + a);
    }
  }
  if (o.Burst < 1 || o.Files < 0 || o.Group < 1 || o.Settle < 0) bp::Die("bad options");
  return o;
}

constexpr std::size_t kKeyAt = 191;
constexpr std::size_t kKeySize = 32;

Bytes CipherKey() {
  Bytes k(kKeySize);
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(0x3D + 7 * i);
  return k;
}

// The first 16 bytes of file `n`'s record: a fixed mark and the number.
Bytes Mark(int n) {
  Bytes m = {0xE7, 0x5E, 0x0A, 0xC1, 0xD0, 0x00, 0x00, 0x00};
  for (int i = 7; i >= 0; --i) m.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(n) >> (8 * i)));
  return m;
}

// File `n`: a request of one short receipt (type 3, version 1) holding a 229-byte register answer.
message::EncodedFrame Request(const codec::TerminalID& tid, int n) {
  Bytes record = Mark(n);
  record.resize(229, 0x11);
  const Bytes key = CipherKey();
  std::copy(key.begin(), key.end(), record.begin() + kKeyAt);
  message6::Request req;
  req.TerminalID = tid;
  req.LocalTime = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  req.SenderInfo = message6::SenderInfo{"Quorvel", "reports", "10.2.5"};
  message6::File f;
  f.Type = 3;
  f.Version = 1;
  f.Header = std::move(record);
  f.Tag = {0xAB, static_cast<std::uint8_t>(n)};
  req.Files.push_back(std::move(f));
  auto frame = req.Frame(6);
  if (!frame) bp::Die("framing: " + frame.error().Text());
  return *frame;
}

// One device's answer: the failure acknowledgement's path, or what was wrong.
struct Answer {
  double Ms = 0;
  std::string Path;
  std::string Failure;
};

Answer Send(const std::string& address, const message::EncodedFrame& frame) {
  Answer a;
  const auto t0 = Clock::now();
  auto m = load::Exchange(address, frame, std::chrono::seconds(60));
  a.Ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  if (!m) {
    a.Failure = m.error().Text();
    return a;
  }
  auto tvs = tlv::Decode(m->TlvBody);
  if (!tvs) {
    a.Failure = "answer value: " + tvs.error().Text();
    return a;
  }
  message6::Response resp;
  tlv::UTags unknown;
  if (auto r = resp.UnmarshalTLV(*tvs, message::ResponseTag, unknown); !r || !resp.StatusInfo) {
    a.Failure = "answer record";
    return a;
  }
  if (resp.StatusInfo->StatusCode != 0 || resp.AckFiles.size() != 1 || resp.AckFiles[0].Status != 2) {
    a.Failure = format::Sprintf("status code %v, %v acknowledgements", resp.StatusInfo->StatusCode, resp.AckFiles.size());
    return a;
  }
  a.Path.assign(resp.AckFiles[0].Header.begin(), resp.AckFiles[0].Header.end());
  if (a.Path.empty()) a.Failure = "failure acknowledgement without a path";
  return a;
}

// Files `first` .. `first + count - 1` sent by `count` devices at once.
std::vector<Answer> SendAtOnce(const std::string& address, const std::vector<message::EncodedFrame>& frames,
                               int first, int count) {
  std::vector<Answer> out(static_cast<std::size_t>(count));
  std::latch start(count);
  std::vector<std::thread> devices;
  for (int i = 0; i < count; ++i) {
    devices.emplace_back([&, i] {
      start.arrive_and_wait();
      out[static_cast<std::size_t>(i)] = Send(address, frames[static_cast<std::size_t>(first + i)]);
    });
  }
  for (auto& d : devices) d.join();
  return out;
}

struct Server : bp::TestServer {
  std::string Exe;
};

Server StartServer(const std::string& dir, const std::string& exe) {
  const std::string path = exe.empty() ? bp::SelfExe() : fs::canonical(exe).string();
  std::vector<std::string> command = {path};
  if (exe.empty()) command.push_back("quorvel");
  return Server{bp::StartTestServer(command, dir + "/storage", dir + "/test-server.log"), path};
}

// The address ranges of the server executable's own mappings.
std::vector<std::pair<std::uintptr_t, std::uintptr_t>> ExeRanges(pid_t pid, const std::string& exe) {
  std::vector<std::pair<std::uintptr_t, std::uintptr_t>> out;
  std::istringstream in(bp::ReadFile("/proc/" + std::to_string(pid) + "/maps"));
  for (std::string line; std::getline(in, line);) {
    if (!line.ends_with(" " + exe)) continue;
    const auto dash = line.find('-');
    const auto space = line.find(' ');
    out.emplace_back(std::stoull(line.substr(0, dash), nullptr, 16),
                     std::stoull(line.substr(dash + 1, space - dash - 1), nullptr, 16));
  }
  return out;
}

double MB(long kb) { return static_cast<double>(kb) / 1024; }

// What the stored reports show.
struct Stored {
  std::size_t Files = 0;
  std::vector<std::string> Problems;
  long OwnFrames = 0, OwnWithLine = 0, PcFrames = 0, PcInExe = 0, RewrittenPaths = 0;
  std::string Sample;  // one report's stack
};

void Problem(Stored& st, std::string p) {
  if (st.Problems.size() < 20) st.Problems.push_back(std::move(p));
}

Stored CheckReports(const std::string& errorsDir, const std::vector<Answer>& answers,
                    const std::vector<std::pair<std::uintptr_t, std::uintptr_t>>& exe) {
  Stored st;
  for (const auto& e : fs::recursive_directory_iterator(errorsDir)) st.Files += e.is_regular_file();
  std::vector<std::string> runs;
  const Bytes key = CipherKey();
  for (std::size_t i = 0; i + 4 <= key.size(); ++i) runs.push_back(format::Sprintf("%x", std::span(key).subspan(i, 4)));
  std::set<std::string> paths;
  for (std::size_t n = 0; n < answers.size(); ++n) {
    const Answer& a = answers[n];
    if (a.Path.empty()) continue;
    if (!paths.insert(a.Path).second) Problem(st, "two acknowledgements name " + a.Path);
    const std::string text = bp::ReadFile(errorsDir + "/" + a.Path);
    if (text.empty()) {
      Problem(st, format::Sprintf("file %v: no report at %v", n, a.Path));
      continue;
    }
    const std::string mark = "encryptedReceiptHeader = " + format::Sprintf("%x", Mark(static_cast<int>(n)));
    if (text.find(mark) == std::string::npos) Problem(st, format::Sprintf("file %v: %v holds another file's report", n, a.Path));
    for (const auto& run : runs) {
      if (text.find(run) != std::string::npos) Problem(st, format::Sprintf("file %v: %v holds the key's run %v", n, a.Path, run));
    }
    // The stack: after the field lines and the empty line that ends them.
    const auto at = text.find("\n\n", text.find("\n\n\n") + 3);
    const std::string stack = at == std::string::npos ? std::string() : text.substr(at + 2);
    if (st.Sample.empty()) st.Sample = stack;
    std::istringstream in(stack);
    std::string fn, where;
    while (std::getline(in, fn) && std::getline(in, where)) {
      const bool own = fn.starts_with("orvane::") || fn.starts_with("quorvel::");
      const bool pc = where.starts_with("\tpc=0x");
      st.OwnFrames += own;
      st.OwnWithLine += own && !pc;
      if (!pc) {
        st.RewrittenPaths += where.starts_with("\t/build/");
        continue;
      }
      ++st.PcFrames;
      const std::uintptr_t v = std::stoull(where.substr(6), nullptr, 16);
      for (const auto& [lo, hi] : exe) {
        if (v >= lo && v < hi) {
          ++st.PcInExe;
          Problem(st, format::Sprintf("file %v: a frame of the executable without line: %v", n, fn));
        }
      }
    }
  }
  return st;
}

}  // namespace

int main(int argc, char** argv) {
  bp::ProgramName = "error_reports";
  if (argc > 1 && std::string_view(argv[1]) == "quorvel") return quorvel::cmd::Execute(argc - 1, argv + 1);
  const Options o = Parse(argc, argv);
  ::signal(SIGPIPE, SIG_IGN);
  const std::string dir = bp::MakeScratch("error_reports");
  bp::Scratch = dir;
  auto tid = codec::NewTerminalIDFromString("ZZ000000005601");
  if (!tid) bp::Die(tid.error().Text());
  const int total = 2 * o.Burst + o.Files;
  std::vector<message::EncodedFrame> frames;
  for (int n = 0; n < total; ++n) frames.push_back(Request(*tid, n));

  Server s = StartServer(dir, o.Server);
  std::printf("error reports: test server %s (%s), one failing file per device connection\n", s.Address.c_str(),
              s.Exe.c_str());
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const long idleKB = bp::RssKB(s.Pid);
  bp::ResetPeak(s.Pid);
  const auto exe = ExeRanges(s.Pid, s.Exe);

  // ---- burst ----
  const auto t0 = Clock::now();
  std::vector<Answer> answers = SendAtOnce(s.Address, frames, 0, o.Burst);
  const double burstMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  const long peakKB = bp::PeakKB(s.Pid);
  const long afterKB = bp::RssKB(s.Pid);
  std::this_thread::sleep_for(std::chrono::seconds(o.Settle));
  const long settledKB = bp::RssKB(s.Pid);
  int failed = 0;
  // The answer times of a burst, printed; the slowest.
  auto summary = [&](const char* name, std::span<const Answer> burst, double allMs) {
    std::vector<double> ms;
    for (const Answer& a : burst) {
      ms.push_back(a.Ms);
      if (!a.Failure.empty() && ++failed <= 10) std::printf("  burst answer failed: %s\n", a.Failure.c_str());
    }
    std::sort(ms.begin(), ms.end());
    std::printf("%s burst of %d at once: all answered in %.0f ms; answer p50 %.0f ms, max %.0f ms\n", name, o.Burst,
                allMs, bp::Quantile(ms, 0.5), ms.back());
    return ms.back();
  };
  const double coldMax = summary("cold", answers, burstMs);
  std::printf("resident memory: idle %.1f MB, peak %.1f MB (+%.1f), right after %.1f MB, %d s after %.1f MB (%+.1f)\n",
              MB(idleKB), MB(peakKB), MB(peakKB - idleKB), MB(afterKB), o.Settle, MB(settledKB),
              MB(settledKB - idleKB));
  const auto tw = Clock::now();
  for (Answer& a : SendAtOnce(s.Address, frames, o.Burst, o.Burst)) answers.push_back(std::move(a));
  summary("warm", std::span(answers).subspan(o.Burst), std::chrono::duration<double, std::milli>(Clock::now() - tw).count());
  const bool idleGoal = idleKB <= 20 * 1024;
  const bool timeGoal = coldMax <= 1000;
  const bool memGoal = peakKB - idleKB <= 50 * 1024 && settledKB - idleKB <= 10 * 1024;
  std::printf("goals: idle at most 20 MB: %s; every cold answer within 1 s: %s; growth <= 50 MB and back within 10 MB: "
              "%s\n",
              idleGoal ? "met" : "MISSED", timeGoal ? "met" : "MISSED", memGoal ? "met" : "MISSED");

  // ---- reports ----
  const auto t1 = Clock::now();
  for (int first = 2 * o.Burst; first < total; first += o.Group) {
    const int count = std::min(o.Group, total - first);
    for (Answer& a : SendAtOnce(s.Address, frames, first, count)) {
      if (!a.Failure.empty() && ++failed <= 10) std::printf("  answer failed: %s\n", a.Failure.c_str());
      answers.push_back(std::move(a));
    }
  }
  std::printf("%d more files in bursts of %d: %.1f s\n", o.Files, o.Group,
              std::chrono::duration<double>(Clock::now() - t1).count());
  // The collector stores a report while the processor answers: wait (bounded) for the last ones.
  const std::string errorsDir = s.Storage + "/errors";
  for (const auto deadline = Clock::now() + std::chrono::seconds(10); Clock::now() < deadline;) {
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(errorsDir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      n += it->is_regular_file();
    }
    if (n >= static_cast<std::size_t>(total)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const int st = bp::Stop(s.Pid, SIGINT, std::chrono::seconds(10));
  const Stored r = CheckReports(errorsDir, answers, exe);
  std::size_t numbered = 0;
  for (const Answer& a : answers) {
    if (a.Path.empty()) continue;
    const auto name = a.Path.substr(a.Path.rfind('/') + 1);
    numbered += name.find('-') > 18;  // "YYYYMMDDhhmmss.mmm" then '-', or ".n" before it
  }
  const std::string log = bp::ReadFile(s.Log);
  std::size_t collisions = 0;
  for (std::size_t at = 0; (at = log.find("error report not stored", at)) != std::string::npos; ++at) ++collisions;

  std::printf("reports: %zu files sent, %zu report files, %zu acknowledgement paths with a sequence number, %zu "
              "collisions logged\n",
              answers.size(), r.Files, numbered, collisions);
  std::printf("stacks: %ld frames of the program's own code, %ld with file and line; %ld frames without line "
              "(%ld inside the executable); %ld paths rewritten to /build/\n",
              r.OwnFrames, r.OwnWithLine, r.PcFrames, r.PcInExe, r.RewrittenPaths);
  std::printf("one report's stack:\n%s\n", r.Sample.c_str());
  std::printf("test server stopped with SIGINT: %s\n", st == 0 ? "exit 0" : ("status " + std::to_string(st)).c_str());

  bool ok = failed == 0 && r.Problems.empty() && collisions == 0 && r.Files == answers.size() && r.OwnFrames > 0 &&
            r.OwnWithLine == r.OwnFrames;
  for (const auto& p : r.Problems) std::printf("  problem: %s\n", p.c_str());
  if (r.Files != answers.size()) std::printf("  problem: %zu report files for %zu files\n", r.Files, answers.size());
  std::error_code ec;
  fs::remove_all(dir, ec);
  std::printf("%s\n", ok ? "all checks passed" : "CHECKS FAILED");
  return ok ? 0 : 1;
}
