// The HTTP layer of the `api` command: requests per second and latency of a cheap route, and
// the service's resident memory when idle.
//
//   http_bench [quorvel-executable] [seconds]     (default: this executable, 3 s a run)
//
// The service is started as its own process (`quorvel api` on a loopback port, logging to a
// file, no drive). Clients in this process post to a route that answers without the drive
// (the JSON 404 of "/FiscalDrive/Nothing") on kept-alive connections, each client one
// request at a time, for a fixed time: one run with 1 connection, one with 16. A client whose
// connection is closed by the service opens a new one (counted as "reconnects").
//
// Figures per run: requests per second, p50 and p99 latency (from writing the request to the
// whole answer), reconnects. Then the service's VmRSS when idle (after start-up and one
// request) and after the runs, from /proc/<pid>/status.
//
// The executable carries the whole command tree: run as `http_bench quorvel ...` it is
// `quorvel`. Another build's executable may be named instead, to compare builds on the same
// machine in the same run.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "orvane/common/lib/testenv/testenv.h"
#include "quorvel/cmd/root.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

pid_t api = -1;
std::string scratch;

[[noreturn]] void Die(const std::string& why) {
  std::cerr << "http_bench: " << why << "\n";
  if (api > 0) {
    ::kill(api, SIGTERM);
    ::waitpid(api, nullptr, 0);
  }
  std::error_code ec;
  if (!scratch.empty()) std::filesystem::remove_all(scratch, ec);
  std::exit(1);
}

std::string SelfExe() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

std::size_t RSSKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6));
  }
  return 0;
}

int Dial(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// One request and its whole answer on `fd`; false when the connection ended (or was closed
// after this answer: `closed`).
bool RoundTrip(int fd, const std::string& request, std::string& buf, bool& closed) {
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return false;
  std::size_t end;
  char b[8192];
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = ::recv(fd, b, sizeof b, 0);
    if (n <= 0) return false;
    buf.append(b, static_cast<std::size_t>(n));
  }
  std::string head = buf.substr(0, end);
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::size_t length = 0;
  if (const std::size_t p = head.find("content-length:"); p != std::string::npos) length = std::stoul(head.substr(p + 15));
  closed = head.find("connection: close") != std::string::npos;
  while (buf.size() < end + 4 + length) {
    const ssize_t n = ::recv(fd, b, sizeof b, 0);
    if (n <= 0) return false;
    buf.append(b, static_cast<std::size_t>(n));
  }
  buf.erase(0, end + 4 + length);
  return true;
}

struct Figures {
  double rps = 0;
  double p50_us = 0, p99_us = 0;
  long reconnects = 0;
};

Figures Run(int port, int connections, std::chrono::seconds duration) {
  const std::string request =
      "POST /FiscalDrive/Nothing HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Content-Length: 0\r\n\r\n";
  std::vector<std::vector<double>> lat(static_cast<std::size_t>(connections));
  std::atomic<long> reconnects{0};
  const auto until = Clock::now() + duration;
  std::vector<std::thread> threads;
  for (int i = 0; i < connections; ++i) {
    threads.emplace_back([&, i] {
      int fd = Dial(port);
      std::string buf;
      while (Clock::now() < until) {
        if (fd < 0) {
          fd = Dial(port);
          if (fd < 0) Die("cannot connect");
          ++reconnects;
        }
        const auto t0 = Clock::now();
        bool closed = false;
        const bool ok = RoundTrip(fd, request, buf, closed);
        if (ok) lat[static_cast<std::size_t>(i)].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        if (!ok || closed) {
          ::close(fd);
          fd = -1;
          buf.clear();
        }
      }
      if (fd >= 0) ::close(fd);
    });
  }
  for (auto& t : threads) t.join();
  std::vector<double> all;
  for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  if (all.empty()) Die("no request was answered");
  std::sort(all.begin(), all.end());
  Figures f;
  f.rps = static_cast<double>(all.size()) / std::chrono::duration<double>(duration).count();
  f.p50_us = all[all.size() / 2];
  f.p99_us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  f.reconnects = reconnects;
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "quorvel") return quorvel::cmd::Execute(argc - 1, argv + 1);
  ::signal(SIGPIPE, SIG_IGN);
  const std::string exe = argc > 1 ? argv[1] : SelfExe();
  const std::chrono::seconds duration(argc > 2 ? std::max(1, std::atoi(argv[2])) : 3);
  scratch = orvane::common::lib::testenv::ScratchDir("http-bench");
  std::ofstream(scratch + "/api.ini") << "[db]\ndir = " << scratch << "/db\n";
  const int port = orvane::common::lib::testenv::FreePort();
  std::vector<std::string> args = {exe};
  if (exe == SelfExe()) args.push_back("quorvel");
  for (const char* a : {"api", "-l"}) args.emplace_back(a);
  args.push_back("127.0.0.1:" + std::to_string(port));
  args.insert(args.end(), {"-o", scratch + "/quorvel.log", "--use-fiscal-drive-emulator-address", "127.0.0.1:1",
                           scratch + "/api.ini"});
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  const std::string out = scratch + "/api.out";
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  if (posix_spawn(&api, argp[0], &fa, nullptr, argp.data(), environ) != 0) Die("cannot start " + exe);
  posix_spawn_file_actions_destroy(&fa);

  // Up when it answers; then idle for a second.
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  for (;;) {
    const int fd = Dial(port);
    std::string buf;
    bool closed = false;
    const bool ok = fd >= 0 && RoundTrip(fd, "GET /swagger/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", buf, closed);
    if (fd >= 0) ::close(fd);
    if (ok) break;
    if (Clock::now() > deadline || ::waitpid(api, nullptr, WNOHANG) == api) Die("the service did not start");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const std::size_t idle = RSSKiB(api);

  std::printf("http_bench: %s\n", exe.c_str());
  for (int conns : {1, 16}) {
    const Figures f = Run(port, conns, duration);
    std::printf("  %2d connection(s): %9.0f requests/s  p50 %7.1f us  p99 %8.1f us  reconnects %ld\n", conns, f.rps,
                f.p50_us, f.p99_us, f.reconnects);
  }
  std::printf("  idle RSS of api: %zu KiB (after the runs: %zu KiB)\n", idle, RSSKiB(api));
  ::kill(api, SIGTERM);
  ::waitpid(api, nullptr, 0);
  std::error_code ec;
  std::filesystem::remove_all(scratch, ec);
  return 0;
}
