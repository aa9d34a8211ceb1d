/*
 * Runs an operator's shell command as a child process and turns the outcome into log lines. A
 * Control passes its command to RunCommand, which finds the shell through FindShell, spawns it
 * with both outputs on pipes, collects them through Drain, reaps the child and then logs. Callers
 * get no result back, so the log is where a failure shows. A power call blocks its caller until
 * the child is reaped.
 */
#include "quorvel/usbcontrol/usbcontrol.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "orvane/common/lib/logger/logger.h"

extern char** environ;

namespace quorvel::usbcontrol {
namespace {

namespace logger = ::orvane::common::lib::logger;
using Clock = std::chrono::steady_clock;

// The shell's path from PATH, or empty when it is not found.
std::string FindShell() {
  const char* env = std::getenv("PATH");
  std::string_view path = env ? env : "/usr/local/bin:/usr/bin:/bin";
  while (!path.empty()) {
    const auto colon = path.find(':');
    std::string dir(path.substr(0, colon));
    path = colon == std::string_view::npos ? std::string_view() : path.substr(colon + 1);
    // An empty PATH entry stands for the current directory; without this the candidate would be
    // "/bash" in the root.
    if (dir.empty()) dir.push_back('.');
    std::string candidate = dir + "/bash";
    struct stat st;
    // A directory can carry the execute bit too, so access alone would accept one named "bash".
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return "";
}

void LogLines(const std::string& text) {
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    logger::Debugf("    %v", text.substr(at, end - at));
    // Steps past the newline: "a\nb\n" logs "a" and "b", and the final newline adds no empty line.
    at = end + 1;
  }
}

// Reads both pipes to their end or until the deadline; false on the deadline.
bool Drain(int out, int err, std::string& outText, std::string& errText, Clock::time_point deadline) {
  pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
  std::string* texts[2] = {&outText, &errText};
  int open = 2;
  char buf[4096];
  while (open > 0) {
    // Rounded up, so 0.4 ms left still waits 1 ms instead of counting as expired.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    const int n = ::poll(fds, 2, static_cast<int>(std::min<long long>(left, 1 << 30)));
    if (n < 0 && errno != EINTR) return false;
    // After a timeout or an interrupted poll n is not positive, so revents is skipped and the time
    // left is worked out again.
    for (int i = 0; i < 2 && n > 0; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
      if (r > 0) {
        texts[i]->append(buf, static_cast<std::size_t>(r));
      } else if (r == 0 || errno != EINTR) {
        fds[i].fd = -1;  // poll ignores it from now on
        --open;
      }
    }
  }
  return true;
}

// Runs "bash" -c `command` to its end (or the time limit) and logs as described in the header.
void RunCommand(const std::string& title, const std::string& command) {
  const std::string shell = FindShell();
  const std::string shown = (shell.empty() ? std::string("bash") : shell) + " -c " + command;
  std::string outText, errText;

  int outPipe[2], errPipe[2];
  // Close-on-exec drops the original pipe descriptors in the child; the copies made on 1 and 2
  // below lack the flag and survive.
  if (::pipe2(outPipe, O_CLOEXEC) != 0) {
    logger::Errorf("%v", std::strerror(errno));
    return;
  }
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    logger::Errorf("%v", std::strerror(errno));
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);  // its own group, killed whole on time-out
  // Group 0 makes the child's group id equal its pid, which the kill(-pid) below relies on.
  posix_spawnattr_setpgroup(&attr, 0);

  const std::string program = shell.empty() ? std::string("bash") : shell;
  std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>("-c"),
                             const_cast<char*>(command.c_str()), nullptr};
  pid_t pid = -1;
  // posix_spawn returns its error number, so rc is what gets reported, not errno.
  const int rc = shell.empty() ? ENOENT : ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(outPipe[1]);
  ::close(errPipe[1]);

  if (rc != 0) {
    logger::Errorf("exec: %q: %v", program, std::strerror(rc));
  } else {
    // The parent's write ends must be closed by now, or the pipes would never reach their end.
    const bool finished = Drain(outPipe[0], errPipe[0], outText, errText, Clock::now() + CommandTimeout);
    if (!finished) ::kill(-pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Tested first because a killed child also satisfies WIFSIGNALED and would be reported as a
    // plain signal.
    if (!finished) {
      logger::Errorf("%v did not finish within %v ms and was killed", title, CommandTimeout.count());
    } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
      logger::Errorf("exit status %d", WEXITSTATUS(status));
    } else if (WIFSIGNALED(status)) {
      logger::Errorf("signal: %v", ::strsignal(WTERMSIG(status)));
    }
  }
  ::close(outPipe[0]);
  ::close(errPipe[0]);

  // Reached after a failed start as well, so an error line comes before the title line of its
  // command.
  logger::Infof("%v: %v", title, shown);
  LogLines(outText);
  LogLines(errText);
}

class Control final : public USBControl {
 public:
  Control(std::string off, std::string on)
      : off_(std::move(off)), on_(std::move(on)), enabled_(!off_.empty() && !on_.empty()) {
    if (enabled_) logger::Infof("usb power control is on");
  }
  bool IsEnabled() const override { return enabled_; }
  void PowerOffUSB() override {
    if (enabled_) RunCommand("usb power off", off_);
  }
  void PowerOnUSB() override {
    if (enabled_) RunCommand("usb power on", on_);
  }

 private:
  std::string off_;
  std::string on_;
  // Must stay declared after both commands: members are initialised in declaration order and this
  // one is computed from them.
  bool enabled_;
};

}  // namespace

std::shared_ptr<USBControl> NewUSBControl(std::string offCmd, std::string onCmd) {
  return std::make_shared<Control>(std::move(offCmd), std::move(onCmd));
}

}  // namespace quorvel::usbcontrol
