// Test support (header only; linked by tests through TEST_DEPS): an osfile::Env that records
// the calls of the durable writers and fails or interrupts the ones a test names.
//
// Each call is recorded before it is made as {op, path}: op "open", "write", "datasync",
// "syncdir", "mkdir", "link", "unlink"; path the entry concerned, found through /proc/self/fd
// for a descriptor ("open", "mkdir", "unlink": the directory's path and the name; "link": the
// directory's path and the new name; "write", "datasync": the file's path; "syncdir": the
// directory's path).
//
// Thread safety: every member may be called from any thread; a hook runs on the calling
// thread, outside the recorder's lock.
//
// Also `ChildProcess` and `EndedPid`, for the sweep of the hidden files of ended processes.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "orvane/common/lib/osfile/osfile.h"

namespace orvane::common::lib::osfile::osfiletest {

class RecordingEnv : public Env {
 public:
  struct Call {
    std::string Op, Path;
    bool operator==(const Call&) const = default;
  };

  // The `n`-th call of `op` from now (1 for the next) fails with `err` instead of being made.
  void FailNth(const std::string& op, int n, int err) {
    std::lock_guard lock(mu_);
    plans_.push_back(Plan{op, seen_[op] + n, err, {}});
  }
  // `hook` runs just before the `n`-th call of `op` from now is made.
  void BeforeNth(const std::string& op, int n, std::function<void()> hook) {
    std::lock_guard lock(mu_);
    plans_.push_back(Plan{op, seen_[op] + n, 0, std::move(hook)});
  }
  std::vector<Call> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // The paths of the calls of `op`, in order.
  std::vector<std::string> Paths(const std::string& op) const {
    std::vector<std::string> out;
    for (const auto& c : Calls()) {
      if (c.Op == op) out.push_back(c.Path);
    }
    return out;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }

  // The path a descriptor was opened by (AT_FDCWD: the working directory).
  static std::string PathOf(int fd) {
    if (fd == AT_FDCWD) return ".";
    char buf[4096];
    const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf);
    return n < 0 ? "?" : std::string(buf, static_cast<std::size_t>(n));
  }

  int OpenAt(int dir_fd, const char* name, int flags, mode_t mode) override {
    if (int err = Enter("open", PathOf(dir_fd) + "/" + name)) return Failed(err);
    return Env::OpenAt(dir_fd, name, flags, mode);
  }
  ssize_t Write(int fd, const void* data, std::size_t size) override {
    if (int err = Enter("write", PathOf(fd))) return Failed(err);
    return Env::Write(fd, data, size);
  }
  int DataSync(int fd) override {
    if (int err = Enter("datasync", PathOf(fd))) return Failed(err);
    return Env::DataSync(fd);
  }
  int SyncDir(int dir_fd) override {
    if (int err = Enter("syncdir", PathOf(dir_fd))) return Failed(err);
    return Env::SyncDir(dir_fd);
  }
  int MkdirAt(int dir_fd, const char* name, mode_t mode) override {
    const std::string path = dir_fd == AT_FDCWD && name[0] == '/' ? name : PathOf(dir_fd) + "/" + name;
    if (int err = Enter("mkdir", path)) return Failed(err);
    return Env::MkdirAt(dir_fd, name, mode);
  }
  int LinkAt(int dir_fd, const char* from, const char* to) override {
    if (int err = Enter("link", PathOf(dir_fd) + "/" + to)) return Failed(err);
    return Env::LinkAt(dir_fd, from, to);
  }
  int UnlinkAt(int dir_fd, const char* name) override {
    if (int err = Enter("unlink", PathOf(dir_fd) + "/" + name)) return Failed(err);
    return Env::UnlinkAt(dir_fd, name);
  }

 private:
  struct Plan {
    std::string Op;
    int Nth;  // counted from the recorder's start
    int Err;  // 0: run the hook only
    std::function<void()> Hook;
  };

  static int Failed(int err) {
    errno = err;
    return -1;
  }
  // Records the call and runs its hooks; the error number it is to fail with, or 0.
  int Enter(const std::string& op, std::string path) {
    std::vector<std::function<void()>> hooks;
    int err = 0;
    {
      std::lock_guard lock(mu_);
      calls_.push_back(Call{op, std::move(path)});
      const int nth = ++seen_[op];
      for (auto it = plans_.begin(); it != plans_.end();) {
        if (it->Op == op && it->Nth == nth) {
          if (it->Hook) hooks.push_back(std::move(it->Hook));
          if (it->Err != 0) err = it->Err;
          it = plans_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& h : hooks) h();
    return err;
  }

  mutable std::mutex mu_;
  std::vector<Call> calls_;
  std::map<std::string, int> seen_;
  std::vector<Plan> plans_;
};

// A forked child that waits until it is ended (by `End` or the destructor).
class ChildProcess {
 public:
  ChildProcess() : pid_(::fork()) {
    if (pid_ == 0) {
      ::pause();
      ::_exit(0);
    }
  }
  ~ChildProcess() { End(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Its process id (-1 when the fork failed); kept after `End`.
  pid_t Pid() const { return pid_; }
  void End() {
    if (pid_ <= 0 || ended_) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    ended_ = true;
  }

 private:
  pid_t pid_;
  bool ended_ = false;
};

// A process id that no process has now: that of a child that has ended.
inline pid_t EndedPid() {
  ChildProcess c;
  c.End();
  return c.Pid();
}

}  // namespace orvane::common::lib::osfile::osfiletest
