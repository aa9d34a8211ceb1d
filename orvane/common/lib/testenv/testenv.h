#pragma once
// Scratch directories and free loopback ports for tests.
//
// Directories are made under the system's temporary directory ($TMPDIR, else /tmp) and are
// removed again: a TempDir when it goes, a ScratchDir when the process that made it ends.
// Every function may be called from any thread.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "orvane/common/lib/netio/net.h"
#include "orvane/common/lib/testenv/paths.h"

namespace orvane::common::lib::testenv {

// A new, unique directory <temp>/<prefix>-XXXXXX. A test cannot go on without it: the process
// ends with a message when none can be made.
inline std::string MakeDir(std::string_view prefix) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::perror(("mkdtemp " + tmpl).c_str());
    std::abort();
  }
  return tmpl;
}

// A scratch directory, removed with its content when the object goes.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "quorvel") : path_(MakeDir(prefix)) {}
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// A scratch directory that lives as long as the process: removed with its content at exit by
// the process that made it (a forked child that exits leaves it alone).
inline std::string ScratchDir(std::string_view prefix) {
  struct Made {
    std::mutex mu;
    std::vector<std::string> dirs;
    pid_t owner = ::getpid();
    ~Made() {
      if (::getpid() != owner) return;
      for (const auto& d : dirs) {
        std::error_code ec;
        std::filesystem::remove_all(d, ec);
      }
    }
  };
  static Made made;
  std::string dir = MakeDir(prefix);
  std::lock_guard lock(made.mu);
  made.dirs.push_back(dir);
  return dir;
}

// A loopback TCP port that was free a moment ago (whoever binds it later may race another
// process for it; callers that start a server on it retry on a clash).
inline int FreePort() {
  const int fd = netio::ListenTCP("127.0.0.1:0").value();
  const std::string address = netio::LocalAddr(fd);
  ::close(fd);
  return std::stoi(address.substr(address.rfind(':') + 1));
}

// Connections waiting in the accept queue of the TCP socket listening on 127.0.0.1:`port` (the
// rx_queue Linux shows for a listening socket in /proc/net/tcp); -1 when there is none.
inline int ListenQueue(int port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  char local[16];
  std::snprintf(local, sizeof local, "0100007F:%04X", port);
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string slot, addr, remote, state, queues;
    f >> slot >> addr >> remote >> state >> queues;
    if (addr != local || state != "0A") continue;
    return static_cast<int>(std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16));
  }
  return -1;
}

}  // namespace orvane::common::lib::testenv
