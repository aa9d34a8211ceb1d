// Test support of the developer tools: runs the real executable with the given arguments and
// standard input, and collects its status, standard output and standard error.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "orvane/common/lib/testenv/testenv.h"

namespace quorvel::cmd::devtool::runtool {

struct RunResult {
  int status = -1;  // the exit status; -1 when killed by a signal
  std::string out;
  std::string err;
};

inline std::string Slurp(const std::string& path) {
  std::string s;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return s;
  char buf[8192];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) s.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return s;
}

// `quorvel args...` in `dir` (the current directory when empty) with `in` as standard input.
inline RunResult Quorvel(const std::vector<std::string>& args, const std::string& in = "", const std::string& dir = "") {
  ::orvane::common::lib::testenv::TempDir scratch;
  const std::string inPath = scratch.Path() + "/stdin", outPath = scratch.Path() + "/stdout",
                    errPath = scratch.Path() + "/stderr";
  {
    const int fd = ::open(inPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (!in.empty() && ::write(fd, in.data(), in.size()) != static_cast<ssize_t>(in.size())) return {};
    ::close(fd);
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (!dir.empty() && ::chdir(dir.c_str()) != 0) ::_exit(126);
    const int i = ::open(inPath.c_str(), O_RDONLY);
    const int o = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int e = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(i, 0);
    ::dup2(o, 1);
    ::dup2(e, 2);
    std::vector<std::string> all{ORV_QUORVEL_BIN};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  RunResult r;
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  r.out = Slurp(outPath);
  r.err = Slurp(errPath);
  return r;
}

}  // namespace quorvel::cmd::devtool::runtool
