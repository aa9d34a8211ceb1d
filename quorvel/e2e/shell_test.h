// A shell command run to its end by the end-to-end tests, with its exit status and its
// standard output and error together. One thread; blocks until the command ends.
#pragma once

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

namespace quorvel::e2e {

struct ShRun {
  int status = -1;  // the exit status; -1 when the command could not run or was killed
  std::string output;
};

inline ShRun Sh(const std::string& command) {
  ShRun r;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return r;
  std::array<char, 4096> buf;
  for (std::size_t n; (n = std::fread(buf.data(), 1, buf.size(), p)) > 0;) r.output.append(buf.data(), n);
  const int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

}  // namespace quorvel::e2e
