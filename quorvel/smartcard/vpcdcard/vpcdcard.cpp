#include "quorvel/smartcard/vpcdcard/vpcdcard.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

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
constexpr auto kRetry = std::chrono::milliseconds(20);
constexpr const char* kLockFile = "/tmp/quorvel-pcscd-test.lock";

// A whole read, waiting as long as it takes (the daemon or Stop ends it).
bool RecvAll(int fd, std::uint8_t* p, std::size_t n) {
  netio::FdStream s(fd);
  return codec::ReadFull(s, {p, n}).second.IsNil();
}

// One message: the 2-byte big-endian length and the bytes, in one send.
bool SendMessage(int fd, std::span<const std::uint8_t> b) {
  Bytes out{static_cast<std::uint8_t>(b.size() >> 8), static_cast<std::uint8_t>(b.size())};
  out.insert(out.end(), b.begin(), b.end());
  return netio::FdStream(fd).Write(out).second.IsNil();
}

bool SocketAnswers(const char* path) {
  auto fd = netio::DialUnix(path, std::chrono::seconds(1));
  if (!fd) return false;
  ::close(*fd);
  return true;
}

std::string FindDaemon() {
  for (const char* p : {"/usr/sbin/pcscd", "/usr/local/sbin/pcscd", "/sbin/pcscd"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return "";
}

std::string Tail(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return "";
  std::string text;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  std::fclose(f);
  return text.size() > 2000 ? text.substr(text.size() - 2000) : text;
}

}  // namespace

VirtualCard::VirtualCard(int fd, Bytes atr, AnswerFunc answer)
    : fd_(fd), atr_(std::move(atr)), answer_(std::move(answer)), thread_([this] { Serve(); }) {}

VirtualCard::~VirtualCard() { Stop(); }

errors::Result<std::unique_ptr<VirtualCard>> VirtualCard::Start(const std::string& host, std::uint16_t port, Bytes atr,
                                                                  AnswerFunc answer, std::chrono::milliseconds timeout) {
  in_addr ipv4{};
  if (::inet_pton(AF_INET, host.c_str(), &ipv4) != 1) return errors::Errorf("bad IPv4 address %q", host);
  const std::string address = format::Sprintf("%v:%v", host, port);
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    auto fd = netio::DialTCP(address, timeout);
    if (fd) return std::unique_ptr<VirtualCard>(new VirtualCard(*fd, std::move(atr), std::move(answer)));
    if (Clock::now() >= deadline) {
      std::shared_ptr<const netio::IOError> io;
      const int err = errors::As(fd.error(), io) ? io->Errno() : EIO;
      return errors::Errorf("cannot reach the virtual reader at %v:%v: %v", host, port, std::strerror(err));
    }
    std::this_thread::sleep_for(kRetry);  // the daemon is still loading the driver
  }
}

errors::Result<std::unique_ptr<VirtualCard>> VirtualCard::Start(const std::string& host, std::uint16_t port,
                                                                  std::shared_ptr<sc::Card> card,
                                                                  std::chrono::milliseconds timeout) {
  Bytes atr = card->ATR();
  return Start(host, port, std::move(atr), [card](std::span<const std::uint8_t> c) { return card->Transmit(c); },
               timeout);
}

void VirtualCard::Stop() {
  if (!thread_.joinable()) return;
  ::shutdown(fd_, SHUT_RDWR);
  thread_.join();
  ::close(fd_);
  fd_ = -1;
}

std::vector<Bytes> VirtualCard::Commands() const {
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
    Bytes msg(static_cast<std::size_t>(len[0]) << 8 | len[1]);
    if (!RecvAll(fd_, msg.data(), msg.size())) return;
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
      commands_.push_back(msg);
    }
    auto answer = answer_(msg);
    const Bytes out = answer ? *answer : Bytes{0x6F, 0x00};
    if (!SendMessage(fd_, out)) return;
  }
}

errors::Result<std::unique_ptr<TestDaemon>> TestDaemon::Start(std::chrono::milliseconds timeout) {
  const std::string daemon = FindDaemon();
  if (daemon.empty()) return errors::Errorf("pcscd is not installed");
  const auto deadline = Clock::now() + timeout;

  const int lock = ::open(kLockFile, O_CREAT | O_RDWR | O_CLOEXEC, 0666);
  if (lock < 0) return errors::Errorf("cannot open %v: %v", kLockFile, std::strerror(errno));
  while (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
    if (Clock::now() >= deadline) {
      ::close(lock);
      return errors::Errorf("another test keeps the PC/SC daemon");
    }
    std::this_thread::sleep_for(kRetry);
  }
  if (SocketAnswers(kSocket)) {
    // A daemon of the machine already runs (started with the package, say): use it as it is.
    return std::unique_ptr<TestDaemon>(new TestDaemon(lock, -1, ""));
  }

  char tmpl[] = "/tmp/pcscd-test.XXXXXX";
  if (!::mkdtemp(tmpl)) {
    ::close(lock);
    return errors::Errorf("mkdtemp: %v", std::strerror(errno));
  }
  const std::string dir = tmpl;
  const std::string log = dir + "/pcscd.log";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> argv = {const_cast<char*>(daemon.c_str()), const_cast<char*>("--foreground"), nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, daemon.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    std::filesystem::remove_all(dir);
    ::close(lock);
    return errors::Errorf("cannot start %v: %v", daemon, std::strerror(rc));
  }
  std::unique_ptr<TestDaemon> d(new TestDaemon(lock, pid, dir));
  for (;;) {
    if (SocketAnswers(kSocket)) return d;
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      d->pid_ = -1;
      return errors::Errorf("pcscd ended at start (status %d): %v", status, Tail(log));
    }
    if (Clock::now() >= deadline) return errors::Errorf("pcscd did not open %v in time: %v", kSocket, Tail(log));
    std::this_thread::sleep_for(kRetry);
  }
}

TestDaemon::~TestDaemon() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() >= deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(kRetry);
    }
  }
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  ::flock(lock_, LOCK_UN);
  ::close(lock_);
}

}  // namespace quorvel::smartcard::vpcdcard
