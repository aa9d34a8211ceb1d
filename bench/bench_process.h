// What the benchmarks that measure a child process share: starting and stopping the children,
// reading their output, and their figures from /proc.
//
//   CPUSeconds  utime + stime of /proc/<pid>/stat (all threads), seconds
//   RssKB       VmRSS of /proc/<pid>/status, now
//   PeakKB      VmHWM of /proc/<pid>/status, the peak since start or since ResetPeak
//   Threads     Threads of /proc/<pid>/status, now
//
// The benchmark executables carry the whole command tree: run as `<bench> quorvel ...` they are
// `quorvel`, which is how they start their children (SelfExe), so a benchmark needs no other
// build product.
//
// Thread safety: the child list and the scratch directory are for the main thread; the /proc
// readers may be called from any thread.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace bench_process {

using Clock = std::chrono::steady_clock;

// The name in Die's message; the benchmark sets it first thing.
inline std::string ProgramName = "bench";
// The processes started by Spawn and not yet stopped; Die ends them too.
inline std::vector<pid_t> Children;
// A scratch directory Die removes (empty: none).
inline std::string Scratch;

[[noreturn]] inline void Die(const std::string& why) {
  std::cerr << ProgramName << ": " << why << "\n";
  for (pid_t pid : Children) ::kill(pid, SIGTERM);
  for (pid_t pid : Children) ::waitpid(pid, nullptr, 0);
  std::error_code ec;
  if (!Scratch.empty()) std::filesystem::remove_all(Scratch, ec);
  std::exit(1);
}

inline std::string SelfExe() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

// A fresh directory under $TMPDIR (default /var/tmp: the real disk), named after `stem`.
inline std::string MakeScratch(const std::string& stem) {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base != nullptr ? base : "/var/tmp") + "/" + stem + "_XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) Die("mkdtemp");
  return tmpl;
}

// Starts argv with standard output and error appended to `log`.
inline pid_t Spawn(std::vector<std::string> argv, const std::string& log) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) Die("cannot start " + argv[0]);
  Children.push_back(pid);
  return pid;
}

// Sends `sig` and waits for the end, at most `wait` (then SIGKILL). The exit status as waitpid
// gives it, or -1 when the process had to be killed.
inline int Stop(pid_t pid, int sig = SIGTERM, std::chrono::milliseconds wait = std::chrono::seconds(10)) {
  ::kill(pid, sig);
  int status = 0;
  const auto deadline = Clock::now() + wait;
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid || r < 0) break;
    if (Clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      status = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::erase(Children, pid);
  return status;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The rest of the first line of `path` after `text` (up to a quote or the line's end), looking
// from byte `from` on and waiting up to 30 s; Die when it does not come or `pid` (when given)
// ends first.
inline std::string WaitLine(const std::string& path, const std::string& text, pid_t pid = -1, std::size_t from = 0) {
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  for (;;) {
    const std::string s = ReadFile(path);
    const auto at = s.find(text, from);
    if (at != std::string::npos) {
      const auto end = s.find_first_of("\"\n", at + text.size());
      if (end != std::string::npos) return s.substr(at + text.size(), end - at - text.size());
    }
    int st = 0;
    if (Clock::now() > deadline || (pid > 0 && ::waitpid(pid, &st, WNOHANG) == pid)) {
      if (pid > 0) std::erase(Children, pid);
      Die("no \"" + text + "\" in " + path + ":\n" + s);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// A test server a benchmark started: its device address, storage directory and log.
struct TestServer {
  pid_t Pid = -1;
  std::string Address, Storage, Log;
};

// Starts `command` (what runs the executable: {SelfExe(), "quorvel"}, a path, either after a
// taskset) as "devtool test-server" on loopback ports of its own choice (the page's is not
// used), storing in `storage`, with `extra` options and its output appended to `log`; waits
// for the listening line of this start (the log may hold an earlier one's).
inline TestServer StartTestServer(std::vector<std::string> command, const std::string& storage, const std::string& log,
                                  const std::vector<std::string>& extra = {}) {
  for (const char* a : {"devtool", "test-server", "-l", "127.0.0.1:0", "--api", "127.0.0.1:0", "-s"}) {
    command.push_back(a);
  }
  command.push_back(storage);
  command.insert(command.end(), extra.begin(), extra.end());
  const std::size_t before = ReadFile(log).size();
  TestServer s{.Pid = -1, .Address = "", .Storage = storage, .Log = log};
  s.Pid = Spawn(command, log);
  s.Address = WaitLine(log, "test-server is listening on tcp address: ", s.Pid, before);
  return s;
}

// CPU seconds (user + system, all threads) of a process so far.
inline double CPUSeconds(pid_t pid) {
  const std::string s = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const auto paren = s.rfind(')');
  if (paren == std::string::npos) return 0;
  std::istringstream in(s.substr(paren + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The number after `key` in /proc/<pid>/status (0 when absent).
inline long StatusField(pid_t pid, const std::string& key) {
  std::istringstream in(ReadFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
  }
  return 0;
}

// Resident memory of a process now, kB.
inline long RssKB(pid_t pid) { return StatusField(pid, "VmRSS:"); }
// Peak resident memory of a process, kB.
inline long PeakKB(pid_t pid) { return StatusField(pid, "VmHWM:"); }
// Threads of a process now.
inline long Threads(pid_t pid) { return StatusField(pid, "Threads:"); }

// Starts a new peak for PeakKB (the kernel's clear_refs value 5); false when refused.
inline bool ResetPeak(pid_t pid) {
  std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

// The numbers of a comma-separated list ("1,4,16"); Die when one is below `min`.
template <class T>
std::vector<T> List(const std::string& s, T min) {
  std::vector<T> out;
  std::size_t at = 0;
  while (at <= s.size()) {
    const auto end = std::min(s.find(',', at), s.size());
    const T v = static_cast<T>(std::atof(s.substr(at, end - at).c_str()));
    if (v < min) Die("bad list " + s);
    out.push_back(v);
    at = end + 1;
  }
  return out;
}

// The value at quantile q (0..1) of `sorted` (ascending, not empty): the element at index
// floor(q * size), capped to the last.
inline double Quantile(const std::vector<double>& sorted, double q) {
  return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(q * static_cast<double>(sorted.size())))];
}

}  // namespace bench_process
