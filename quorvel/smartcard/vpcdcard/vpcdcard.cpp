/*
 * Supplies a PC/SC daemon and a software card for tests. TestDaemon::Start picks a free port pair,
 * writes a reader configuration naming it, and spawns pcscd in a mount namespace of its own so
 * that its socket directory is private; where that is not permitted it uses the machine's
 * directory under a file lock. VirtualCard dials the reader driver's port as a client and answers
 * its length-prefixed messages on a thread until stopped. Both sides poll, because the daemon
 * loads the driver some time after it starts.
 */
#include "quorvel/smartcard/vpcdcard/vpcdcard.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <sstream>

#include "orvane/common/lib/codec/stream.h"
#include "orvane/common/lib/format/format.h"
#include "orvane/common/lib/netio/net.h"

extern char** environ;

namespace quorvel::smartcard::vpcdcard {
namespace {

namespace format = ::orvane::common::lib::format;
namespace netio = ::orvane::common::lib::netio;
namespace codec = ::orvane::common::lib::codec;

using Clock = std::chrono::steady_clock;
// The pause between two tries wherever this code polls: dialling the driver, waiting for the lock,
// for the daemon to be ready and for it to exit.
constexpr auto kRetry = std::chrono::milliseconds(20);
// Serialises the daemons that use the machine's socket directory (the fallback).
constexpr const char* kDriver = "/usr/lib/pcsc/drivers/serial/libifdvpcd.so";
// Only the shared fallback locks this file. The lock is held through lock_ for the life of the
// TestDaemon, not just during Start.
constexpr const char* kLockFile = "/tmp/quorvel-pcscd-test.lock";

// A whole read, waiting as long as it takes (the daemon or Stop ends it).
bool RecvAll(int fd, std::uint8_t* p, std::size_t n) {
  netio::FdStream s(fd);
  return codec::ReadFull(s, {p, n}).second.IsNil();
}

// One message: the 2-byte big-endian length and the bytes, in one send.
bool SendMessage(int fd, std::span<const std::uint8_t> b) {
  // The high byte goes first: an answer of 258 bytes is preceded by 01 02.
  Bytes out{static_cast<std::uint8_t>(b.size() >> 8), static_cast<std::uint8_t>(b.size())};
  out.insert(out.end(), b.begin(), b.end());
  return netio::FdStream(fd).Write(out).second.IsNil();
}

bool SocketAnswers(const std::string& path) {
  // A real connect is needed, since a socket file left behind by a dead daemon exists but refuses
  // connections.
  auto fd = netio::DialUnix(path, std::chrono::seconds(1));
  if (!fd) return false;
  ::close(*fd);
  return true;
}

std::string FindProgram(std::initializer_list<const char*> paths) {
  for (const char* p : paths) {
    if (::access(p, X_OK) == 0) return p;
  }
  return "";
}

// The last `limit` bytes of a file ("" when it cannot be read).
std::string Tail(const std::string& path, std::size_t limit) {
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The cut mark comes on top of the limit, so a shortened text is slightly longer than `limit`.
  return text.size() > limit ? "[...]\n" + text.substr(text.size() - limit) : text;
}

constexpr std::size_t kLogLimit = 64 * 1024;

// Whether a TCP port can be bound on every address right now (as the driver binds it).
bool PortFree(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // With SO_REUSEADDR, a port that only has old connections in TIME_WAIT still counts as free. The
  // result is a snapshot: the socket is closed again, and another process may take the port before
  // the driver does, which TestDaemon::Start handles by trying again.
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  const bool ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// A reader port whose slot ports (it and the next) are free and lie outside the machine's
// ephemeral port range, where the kernel never puts the local end of an outgoing connection.
errors::Result<std::uint16_t> ChooseReaderPort() {
  // These values stand when the kernel's setting cannot be opened.
  unsigned low = 32768, high = 60999;
  if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) range >> low >> high;
  unsigned from = 10000, to = low;  // [from, to)
  // With the range 32768-60999 the ports 10000 to 32767 are used. If the range starts below 11000,
  // too little is left under it, so the ports above it are taken: 1024-60999 gives 61000 to 65534.
  if (to < from + 1000) {
    from = high + 1;
    to = 65535;
  }
  if (to < from + 2) return errors::Errorf("no TCP ports outside the ephemeral range %v-%v", low, high);
  std::mt19937 pick(std::random_device{}());
  // The upper bound is inclusive and p + 1 is needed too, so with `to` at 32768 the highest pair
  // is 32766 and 32767.
  std::uniform_int_distribution<unsigned> port(from, to - 2);
  for (int i = 0; i < 1000; ++i) {
    const auto p = static_cast<std::uint16_t>(port(pick));
    if (PortFree(p) && PortFree(static_cast<std::uint16_t>(p + 1))) return p;
  }
  return errors::Errorf("no free TCP port pair in %v-%v", from, to - 1);
}

// Whether process `pid` has a listening TCP socket on `port`.
bool Listening(pid_t pid, std::uint16_t port) {
  // The kernel's tables give a socket's inode but not its owner, so the inodes listening on the
  // port are gathered first and then looked for among the open files of `pid`. This keeps another
  // process on the same port from passing for the driver. The tables are those of the caller's
  // network namespace, which the daemon shares because Spawn separates only the mounts.
  std::set<std::string> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeouts, inode;
      f >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeouts >> inode;
      const auto colon = local.rfind(':');
      if (state != "0A" || colon == std::string::npos) continue;  // 0A: LISTEN
      // The port is in hexadecimal after the colon: an address ending in :2710 is port 10000. The
      // string built here has the form in which the links under /proc/<pid>/fd name a socket.
      if (std::strtoul(local.c_str() + colon + 1, nullptr, 16) == port) inodes.insert("socket:[" + inode + "]");
    }
  }
  if (inodes.empty()) return false;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code lec;
    if (inodes.contains(std::filesystem::read_symlink(e.path(), lec).string())) return true;
  }
  return false;
}

// The steps of the daemon's start in the child, reported back when one fails.
enum Step : int { kUnshare = 1, kPrivateMounts, kSocketDir, kBindSocketDir, kOutput, kExec };

struct SpawnFailure {
  Step step;
  int err;
};

// Starts `argv` (a daemon) with standard output and error going to `log`. With `run_dir` set,
// the child first enters a mount namespace of its own in which `run_dir` is /run/pcscd. The
// child's pid, or the step that failed.
std::expected<pid_t, SpawnFailure> Spawn(const std::vector<std::string>& argv, const std::string& log,
                                         const std::string& run_dir) {
  int report[2];
  // Close-on-exec makes this pipe the success signal: a successful exec closes the child's write
  // end and the parent reads end of file, while a failed step writes its number and errno first.
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(SpawnFailure{kExec, errno});
  // Built before the fork, because allocating memory in the child could hang on a lock that
  // another thread held at that moment. The pointers refer to the strings in `argv`.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const char* socket_dir = "/run/pcscd";
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    return std::unexpected(SpawnFailure{kExec, err});
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    auto fail = [&](Step step) {
      // errno is captured first, before the write can change it.
      const int r[2] = {step, errno};
      [[maybe_unused]] const auto n = ::write(report[1], r, sizeof r);
      ::_exit(127);
    };
    if (!run_dir.empty()) {
      if (::unshare(CLONE_NEWNS) != 0) fail(kUnshare);
      // A new namespace starts with copies of the mounts that may still propagate. Making them
      // private keeps the bind mount below from appearing on the machine itself, so it has to come
      // between the unshare and the bind.
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail(kPrivateMounts);
      // The mount point has to exist. The directory is made in the real file system and stays
      // there, as the namespace separates mounts and not files.
      if (::mkdir(socket_dir, 0755) != 0 && errno != EEXIST) fail(kSocketDir);
      if (::mount(run_dir.c_str(), socket_dir, nullptr, MS_BIND, nullptr) != 0) fail(kBindSocketDir);
    }
    const int in = ::open("/dev/null", O_RDONLY);
    // Opened after the mounts are in place. Both output streams share this one open file, which
    // the parent reads through Log.
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
    if (in < 0 || out < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) fail(kOutput);
    ::execve(args[0], args.data(), environ);
    fail(kExec);
  }
  ::close(report[1]);
  // The parent's own write end must be closed by now, otherwise the read below would never see end
  // of file after a successful exec.
  int r[2] = {0, 0};
  ssize_t n;
  do {
    n = ::read(report[0], r, sizeof r);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  // A full report means the child is exiting, so it is reaped here and the caller gets no pid to
  // look after.
  if (n == static_cast<ssize_t>(sizeof r)) {
    ::waitpid(pid, nullptr, 0);
    return std::unexpected(SpawnFailure{static_cast<Step>(r[0]), r[1]});
  }
  return pid;  // the child reached exec (the report pipe closed on it)
}

// Each text completes a sentence that begins with "cannot" in the errors of TestDaemon::Start.
const char* StepText(Step s) {
  switch (s) {
    case kUnshare: return "make a mount namespace";
    case kPrivateMounts: return "make the mounts private";
    case kSocketDir: return "make /run/pcscd";
    case kBindSocketDir: return "mount the socket directory on /run/pcscd";
    case kOutput: return "open the log";
    case kExec: return "start the daemon";
  }
  return "?";
}

// Ends the child `pid`: SIGTERM, then SIGKILL after 10 s; reaps it.
void Stop(pid_t pid) {
  ::kill(pid, SIGTERM);
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  int status = 0;
  // WNOHANG gives 0 while the child is still running; anything else, its pid or an error, ends the
  // wait.
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return;
    }
    std::this_thread::sleep_for(kRetry);
  }
}

}  // namespace

// The thread starts inside the initializer list and uses the other members at once. Members are
// initialised in the order of their declaration, so thread_ has to be declared after everything
// Serve touches.
VirtualCard::VirtualCard(int fd, Bytes atr, AnswerFunc answer)
    : fd_(fd), atr_(std::move(atr)), answer_(std::move(answer)), thread_([this] { Serve(); }) {}

VirtualCard::~VirtualCard() { Stop(); }

errors::Result<std::unique_ptr<VirtualCard>> VirtualCard::Start(const std::string& host, std::uint16_t port, Bytes atr,
                                                                  AnswerFunc answer, std::chrono::milliseconds timeout) {
  in_addr ipv4{};
  // Only a dotted address is accepted, and a bad one fails at once instead of being retried until
  // the timeout.
  if (::inet_pton(AF_INET, host.c_str(), &ipv4) != 1) return errors::Errorf("bad IPv4 address %q", host);
  const std::string address = format::Sprintf("%v:%v", host, port);
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    auto fd = netio::DialTCP(address, timeout);
    if (fd) return std::unique_ptr<VirtualCard>(new VirtualCard(*fd, std::move(atr), std::move(answer)));
    // The deadline is looked at only after a failed dial, so at least one attempt is made whatever
    // the timeout.
    if (Clock::now() >= deadline) {
      std::shared_ptr<const netio::IOError> io;
      // A failure that carries no system error number is reported as a general I/O error.
      const int err = errors::As(fd.error(), io) ? io->Errno() : EIO;
      return errors::Errorf("cannot reach the virtual reader at %v:%v: %v", host, port, std::strerror(err));
    }
    std::this_thread::sleep_for(kRetry);  // the daemon is still loading the driver
  }
}

errors::Result<std::unique_ptr<VirtualCard>> VirtualCard::Start(const std::string& host, std::uint16_t port,
                                                                  std::shared_ptr<sc::Card> card,
                                                                  std::chrono::milliseconds timeout) {
  // The ATR is taken once, here, and repeated for each request. The lambda below holds its own
  // reference to the card, which keeps it alive as long as the answer function.
  Bytes atr = card->ATR();
  return Start(host, port, std::move(atr), [card](std::span<const std::uint8_t> c) { return card->Transmit(c); },
               timeout);
}

void VirtualCard::Stop() {
  // A thread that ended by itself is still joinable, so the descriptor is closed in that case too,
  // while a second call does nothing. The answer function must not call Stop, since a thread
  // cannot join itself.
  if (!thread_.joinable()) return;
  ::shutdown(fd_, SHUT_RDWR);
  // The shutdown wakes a read that is blocking in Serve. The descriptor is closed only after the
  // join, so its number cannot be reused while the thread may still read from it.
  thread_.join();
  ::close(fd_);
  fd_ = -1;
}

std::vector<Bytes> VirtualCard::Commands() const {
  // A copy is returned, because Serve may append to the list while the caller looks at it.
  std::lock_guard l(mu_);
  return commands_;
}

std::vector<std::uint8_t> VirtualCard::Controls() const {
  std::lock_guard l(mu_);
  return controls_;
}

void VirtualCard::Serve() {
  for (;;) {
    std::uint8_t len[2];
    if (!RecvAll(fd_, len, 2)) return;
    // Length bytes 01 02 announce 0x0102 = 258 bytes.
    Bytes msg(static_cast<std::size_t>(len[0]) << 8 | len[1]);
    if (!RecvAll(fd_, msg.data(), msg.size())) return;
    // One byte is too short for a command APDU, so it is a control code. Only the ATR request is
    // answered; a reply to any other code would be taken for the answer to a later message.
    if (msg.size() == 1) {
      {
        std::lock_guard l(mu_);
        controls_.push_back(msg[0]);
      }
      if (msg[0] == kGetATR && !SendMessage(fd_, atr_)) return;
      continue;
    }
    {
      std::lock_guard l(mu_);
      // Recorded before the answer is made, so a caller that has received the answer also finds
      // its command in the list. The lock is released by then, and the answer function may itself
      // call Commands.
      commands_.push_back(msg);
    }
    auto answer = answer_(msg);
    // When the answer function fails, the reader still gets a status word, 6F 00, so the exchange
    // goes on instead of stalling.
    const Bytes out = answer ? *answer : Bytes{0x6F, 0x00};
    if (!SendMessage(fd_, out)) return;
  }
}


errors::Result<std::unique_ptr<TestDaemon>> TestDaemon::Start(std::chrono::milliseconds timeout) {
  const std::string daemon = FindProgram({"/usr/sbin/pcscd", "/usr/local/sbin/pcscd", "/sbin/pcscd"});
  if (daemon.empty()) return errors::Errorf("pcscd is not installed");
  if (::access(kDriver, R_OK) != 0) return errors::Errorf("the virtual reader driver %v is not installed", kDriver);
  // One deadline covers all attempts, including the wait for the lock.
  const auto deadline = Clock::now() + timeout;
  bool shared = false;  // the fallback: the machine's socket directory
  std::string why_shared;
  for (int attempt = 1;; ++attempt) {
    // Each attempt has an object of its own, so leaving the loop body early lets the destructor
    // end the daemon, delete the directory and release the lock.
    std::unique_ptr<TestDaemon> d(new TestDaemon());
    if (shared && d->lock_ < 0) {
      d->lock_ = ::open(kLockFile, O_CREAT | O_RDWR | O_CLOEXEC, 0666);
      if (d->lock_ < 0) return errors::Errorf("cannot open %v: %v", kLockFile, std::strerror(errno));
      while (::flock(d->lock_, LOCK_EX | LOCK_NB) != 0) {
        if (Clock::now() >= deadline) return errors::Errorf("another test keeps the machine's PC/SC daemon");
        std::this_thread::sleep_for(kRetry);
      }
      // No process is started on this path, so the destructor leaves the machine's daemon running
      // and only gives the lock back.
      if (SocketAnswers(kMachineSocket)) return d;  // a daemon of the machine: used as it is
    }
    d->port_ = TRY(ChooseReaderPort());
    char tmpl[] = "/tmp/pcscd-test.XXXXXX";
    if (!::mkdtemp(tmpl)) return errors::Errorf("mkdtemp: %v", std::strerror(errno));
    d->dir_ = tmpl;
    d->log_ = d->dir_ + "/pcscd.log";
    const std::string conf = d->dir_ + "/reader.conf.d", run = d->dir_ + "/run";
    std::filesystem::create_directories(conf);
    std::filesystem::create_directories(run);
    {
      std::ofstream c(conf + "/vpcd");
      // The same port is written as the device name suffix and as the channel, for example
      // /dev/null:12000 and 12000.
      c << "FRIENDLYNAME \"Virtual PCD\"\nDEVICENAME   /dev/null:" << d->port_
        << "\nLIBPATH      " << kDriver << "\nCHANNELID    " << d->port_ << "\n";
      if (!c) return errors::Errorf("cannot write %v/vpcd", conf);
    }
    const std::vector<std::string> argv = {daemon, "--foreground", "--debug", "--config", conf};
    auto pid = Spawn(argv, d->log_, shared ? "" : run);
    if (!pid && !shared && pid.error().step < kOutput) {
      // No mount namespace here: the machine's socket directory, one test at a time.
      why_shared = format::Sprintf("cannot %v: %v", StepText(pid.error().step), std::strerror(pid.error().err));
      shared = true;
      continue;
    }
    if (!pid) {
      return errors::Errorf("cannot %v (%v): %v", StepText(pid.error().step), daemon, std::strerror(pid.error().err));
    }
    d->pid_ = *pid;
    d->private_ = !shared;
    // In the private case the daemon creates its socket under /run/pcscd, but that is this run
    // directory mounted there, so processes outside the namespace reach the same socket by this
    // path.
    d->socket_ = shared ? kMachineSocket : run + "/pcscd.comm";

    // Ready when the socket answers and the driver listens; the driver logs its failure to bind
    // (the port was taken after all) and the daemon goes on without the reader.
    for (;;) {
      int status = 0;
      if (::waitpid(d->pid_, &status, WNOHANG) == d->pid_) {
        // The child has just been reaped and its pid may be given to another process, so the
        // destructor must not signal it.
        d->pid_ = -1;
        return errors::Errorf("pcscd ended at start (status %d)%v; its log:\n%v", status,
                              shared ? " in the machine's socket directory (" + why_shared + ")" : "", d->Log());
      }
      // Both are needed: the daemon can answer on its socket while the reader has not come up.
      if (Listening(d->pid_, d->port_) && SocketAnswers(d->socket_)) return d;
      // Leaves the waiting loop only; the next attempt starts over with another port and a new
      // daemon.
      if (d->Log().find("Virtual PCD init failed") != std::string::npos) break;
      if (Clock::now() >= deadline) {
        return errors::Errorf("pcscd was not ready in time (socket %v, reader port %v); its log:\n%v", d->socket_,
                              d->port_, d->Log());
      }
      std::this_thread::sleep_for(kRetry);
    }
    // The switch to the shared directory counts as one of the five attempts.
    if (attempt >= 5) {
      return errors::Errorf("the virtual reader driver could not take a port (last %v); the daemon's log:\n%v", d->port_,
                            d->Log());
    }
  }
}

std::vector<std::string> TestDaemon::Launcher() const {
  // In the shared case clients find the socket at its usual place and need no prefix.
  if (!private_ || pid_ <= 0) return {};
  std::error_code ec;
  const auto cwd = std::filesystem::current_path(ec);
  // Words to put before a client's command line so that it runs in the daemon's mount namespace,
  // where /run/pcscd leads to this daemon. The working directory is passed along so that relative
  // paths keep their meaning.
  return {FindProgram({"/usr/bin/nsenter", "/bin/nsenter"}), format::Sprintf("--mount=/proc/%d/ns/mnt", pid_),
          "--wd=" + cwd.string(), "--"};
}

std::string TestDaemon::Log() const { return log_.empty() ? "" : Tail(log_, kLogLimit); }

TestDaemon::~TestDaemon() {
  // The daemon goes first, as it still writes into the directory removed next, and the lock goes
  // last, so the next test in line starts only when the shared socket directory is no longer in
  // use.
  if (pid_ > 0) Stop(pid_);
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  if (lock_ >= 0) {
    ::flock(lock_, LOCK_UN);
    ::close(lock_);
  }
}

}  // namespace quorvel::smartcard::vpcdcard
