#include "orvane/common/lib/osfile/osfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <initializer_list>
#include <unordered_set>
#include <vector>

#include "orvane/common/lib/format/format.h"

namespace orvane::common::lib::osfile {

namespace {

errors::Error Fail(std::string op, std::string path, int err) {
  auto info = std::make_shared<errors::ErrorInfo>();
  info->Reason = std::make_shared<PathError>(std::move(op), std::move(path), err);
  return errors::Error(std::move(info));
}

// The non-empty elements of a slash-separated path.
std::vector<std::string_view> Elements(std::string_view p) {
  std::vector<std::string_view> out;
  for (std::size_t b = 0; b <= p.size();) {
    std::size_t e = p.find('/', b);
    if (e == std::string_view::npos) e = p.size();
    if (e > b) out.push_back(p.substr(b, e - b));
    b = e + 1;
  }
  return out;
}

// One path element that names an entry of its directory: not empty, ".", ".." or holding "/".
bool OneElement(std::string_view e) {
  return !e.empty() && e != "." && e != ".." && e.find('/') == std::string_view::npos &&
         e.find('\0') == std::string_view::npos;
}

int WriteAllThrough(Env& env, int fd, std::span<const std::uint8_t> data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = env.Write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

// Writes all of `data` to `fd` and closes it; on failure the descriptor is closed too.
errors::Result<void> WriteAndClose(int fd, std::span<const std::uint8_t> data, const std::string& path) {
  if (const int err = WriteAll(fd, data); err != 0) {
    ::close(fd);
    return Fail("write", path, err);
  }
  if (::close(fd) != 0 && errno != EINTR) return Fail("close", path, errno);
  return {};
}

errors::Result<DirID> IDOf(const Dir& dir) {
  struct stat st {};
  if (::fstat(dir.Fd(), &st) != 0) return Fail("stat", dir.Path(), errno);
  return DirID{st.st_dev, st.st_ino};
}

// The numbers of this process's `NewFile`s that exist now (their hidden names may).
class LiveNewFiles {
 public:
  void Add(unsigned long n) {
    std::lock_guard lock(mu_);
    live_.insert(n);
  }
  void Remove(unsigned long n) {
    std::lock_guard lock(mu_);
    live_.erase(n);
  }
  bool Has(unsigned long n) const {
    std::lock_guard lock(mu_);
    return live_.contains(n);
  }

 private:
  mutable std::mutex mu_;
  std::unordered_set<unsigned long> live_;
};

LiveNewFiles& Live() {
  static auto* live = new LiveNewFiles;  // never destroyed: used until the last thread ends
  return *live;
}

constexpr std::string_view kHiddenPrefix = ".tmp-";

// The process id and number of a hidden name ".tmp-<pid>-<n>", both decimal without sign or
// leading zero; false for any other name.
bool ParseHidden(std::string_view name, pid_t& pid, unsigned long& n) {
  if (!name.starts_with(kHiddenPrefix)) return false;
  name.remove_prefix(kHiddenPrefix.size());
  const auto dash = name.find('-');
  if (dash == std::string_view::npos) return false;
  const auto number = [](std::string_view text, auto& out) {
    if (text.empty() || (text.size() > 1 && text[0] == '0')) return false;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
  };
  return number(name.substr(0, dash), pid) && pid > 0 && number(name.substr(dash + 1), n);
}

}  // namespace

int Env::OpenAt(int dir_fd, const char* name, int flags, mode_t mode) { return ::openat(dir_fd, name, flags, mode); }
ssize_t Env::Write(int fd, const void* data, std::size_t size) { return ::write(fd, data, size); }
int Env::DataSync(int fd) { return ::fdatasync(fd); }
int Env::SyncDir(int dir_fd) { return ::fsync(dir_fd); }
int Env::MkdirAt(int dir_fd, const char* name, mode_t mode) { return ::mkdirat(dir_fd, name, mode); }
int Env::LinkAt(int dir_fd, const char* from, const char* to) { return ::linkat(dir_fd, from, dir_fd, to, 0); }
int Env::UnlinkAt(int dir_fd, const char* name) { return ::unlinkat(dir_fd, name, 0); }

Env& Env::Default() {
  static auto* env = new Env;  // never destroyed: used until the last thread ends
  return *env;
}

int WriteAll(int fd, std::span<const std::uint8_t> data) { return WriteAllThrough(Env::Default(), fd, data); }

std::string PathError::Text() const { return format::Sprintf("%v %v: %v", op_, path_, std::strerror(errno_)); }

std::string CleanPath(std::string_view p) {
  const bool rooted = !p.empty() && p[0] == '/';
  std::vector<std::string_view> parts;
  for (std::string_view el : Elements(p)) {
    if (el == ".") continue;
    if (el == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(el);
      }
      continue;
    }
    parts.push_back(el);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(parts[i]);
  }
  return out.empty() ? "." : out;
}

std::string JoinPath(std::initializer_list<std::string_view> elements) {
  std::string joined;
  for (std::string_view e : elements) {
    if (e.empty()) continue;
    if (!joined.empty()) joined.push_back('/');
    joined.append(e);
  }
  return joined.empty() ? std::string() : CleanPath(joined);
}

std::string BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

bool IsWithin(std::string_view base, std::string_view path) {
  const std::string b = CleanPath(base);
  const std::string p = CleanPath(path);
  if (b == ".") return p[0] != '/' && p != ".." && !p.starts_with("../");
  if (p == b) return true;
  if (b == "/") return p[0] == '/';
  return p.size() > b.size() && p.starts_with(b) && p[b.size()] == '/';
}

Dir& Dir::operator=(Dir&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    o.fd_ = -1;
  }
  return *this;
}

Dir::~Dir() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// The levels of a cleaned base path, each with its parent: "a/b" -> ("a", "."), ("a/b", "a");
// "/a" -> ("/a", "/"). Leading ".." levels and "." are left out (they exist and are not the
// base's own).
std::vector<std::pair<std::string, std::string>> BaseLevels(const std::string& base) {
  std::vector<std::pair<std::string, std::string>> out;
  std::string prefix = base[0] == '/' ? "/" : "";
  for (std::string_view e : Elements(base)) {
    const std::string parent = prefix.empty() ? std::string(".") : prefix;
    if (!prefix.empty() && prefix.back() != '/') prefix.push_back('/');
    prefix.append(e);
    if (e != ".." && e != ".") out.emplace_back(prefix, parent);
  }
  return out;
}

// Makes the levels of the base durable in their parents unless the base is known durable and
// nothing of it was made here: the parent of each level made here is synced (a failure fails),
// that of each level found and not known is synced where it can be (another thread of the
// process may have made it a moment ago; one the process did not make is not the saver's to
// vouch for, so a failure there is passed over, and the base stays unknown until a later call
// syncs it).
errors::Result<void> SyncBase(const std::string& base, const Dir& dir, const std::vector<std::string>& made,
                              DirSyncs& durable) {
  const DirID base_id = TRY(IDOf(dir));
  // A base made here is synced even when one of its identity was known: that one is gone.
  if (made.empty() && durable.Known(base_id)) return {};
  bool all = true;
  for (const auto& [level, parent] : BaseLevels(base)) {
    const bool mine = std::find(made.begin(), made.end(), level) != made.end();
    struct stat st {};
    if (::stat(level.c_str(), &st) != 0) {
      if (mine) return Fail("stat", level, errno);
      continue;
    }
    const DirID id{st.st_dev, st.st_ino};
    if (!mine && durable.Known(id)) continue;
    auto synced = [&]() -> errors::Result<void> {
      auto p = TRY(OpenDir(parent));
      return durable.Sync(p);
    }();
    if (!synced) {
      if (mine) return synced.error();
      all = false;  // not known durable: the next call tries again
      continue;
    }
    if (id != base_id) durable.MarkKnown(id);  // the base is known once every level above is
  }
  if (all) durable.MarkKnown(base_id);
  return {};
}

}  // namespace

errors::Result<Dir> MakeDirs(std::string_view base_in, std::string_view rel, mode_t mode, DirSyncs* durable) {
  Env& env = durable != nullptr ? durable->GetEnv() : Env::Default();
  const std::string base = CleanPath(base_in);
  const auto rel_elements = Elements(rel);
  if (!rel.empty() && rel[0] == '/') return Fail("mkdir", JoinPath({base, rel}), EINVAL);
  for (std::string_view e : rel_elements) {
    if (!OneElement(e)) return Fail("mkdir", JoinPath({base, rel}), EINVAL);
  }

  // The base as named, links followed; its missing levels are made only when it is missing.
  std::vector<std::string> made;
  int fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    for (const auto& level : BaseLevels(base)) {
      if (env.MkdirAt(AT_FDCWD, level.first.c_str(), mode) == 0) {
        made.push_back(level.first);
      } else if (errno != EEXIST) {
        return Fail("mkdir", level.first, errno);
      }
    }
    fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  if (fd < 0) return Fail("mkdir", base, errno);
  Dir dir(fd, base);
  if (durable != nullptr) TRY(SyncBase(base, dir, made, *durable));

  // Below the base: one level at a time, never through a link, made only when missing. The
  // parents that gained a directory, or hold one not known durable, are synced at the end.
  std::vector<std::pair<Dir, DirID>> to_sync;
  for (std::string_view e : rel_elements) {
    const std::string name(e);
    const std::string path = JoinPath({dir.Path(), e});
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    bool made_here = false;
    int next_fd = ::openat(dir.Fd(), name.c_str(), kFlags);
    if (next_fd < 0 && errno == ENOENT) {
      made_here = env.MkdirAt(dir.Fd(), name.c_str(), mode) == 0;
      if (!made_here && errno != EEXIST) return Fail("mkdir", path, errno);
      next_fd = ::openat(dir.Fd(), name.c_str(), kFlags);
    }
    if (next_fd < 0) return Fail("mkdir", path, errno);
    Dir next(next_fd, path);
    if (durable != nullptr) {
      const DirID id = TRY(IDOf(next));
      if (made_here || !durable->Known(id)) to_sync.emplace_back(std::move(dir), id);
    }
    dir = std::move(next);
  }
  for (auto& [parent, child] : to_sync) {
    TRY(durable->Sync(parent));
    durable->MarkKnown(child);
  }
  return dir;
}

errors::Result<Dir> OpenDir(std::string_view path_in) {
  const std::string path(path_in);
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail("open", path, errno);
  return Dir(fd, CleanPath(path));
}

errors::Result<Dir> OpenDirAt(const Dir& dir, std::string_view name_in) {
  const std::string path = JoinPath({dir.Path(), name_in});
  if (!OneElement(name_in)) return Fail("open", path, EINVAL);
  const std::string name(name_in);
  const int fd = ::openat(dir.Fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail("open", path, errno);
  return Dir(fd, path);
}

errors::Result<std::vector<Entry>> ListDir(const Dir& dir) {
  // A description of its own: a listing moves the directory's read position.
  const int fd = ::openat(dir.Fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail("open", dir.Path(), errno);
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    const int err = errno;
    ::close(fd);
    return Fail("open", dir.Path(), err);
  }
  std::vector<Entry> out;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) break;
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      is_dir = ::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    out.push_back(Entry{std::string(name), is_dir});
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) return Fail("read", dir.Path(), err);
  return out;
}

errors::Result<void> WriteFileAt(const Dir& dir, std::string_view name_in, std::span<const std::uint8_t> data,
                                 mode_t mode) {
  const std::string path = JoinPath({dir.Path(), name_in});
  if (!OneElement(name_in)) return Fail("open", path, EINVAL);
  const std::string name(name_in);
  const int fd = ::openat(dir.Fd(), name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return Fail("open", path, errno);
  return WriteAndClose(fd, data, path);
}

errors::Result<NewFile> NewFile::Write(const Dir& dir, std::span<const std::uint8_t> data, mode_t mode, Env& env) {
  static std::atomic<unsigned long> serial{0};
  const int dir_fd = ::fcntl(dir.Fd(), F_DUPFD_CLOEXEC, 0);
  if (dir_fd < 0) return Fail("open", dir.Path(), errno);
  int fd = -1;
  std::string name;
  unsigned long n = 0;
  for (int tries = 0; fd < 0; ++tries) {
    n = serial.fetch_add(1);
    name = format::Sprintf("%v%v-%v", kHiddenPrefix, ::getpid(), n);
    // Held before the name exists, so that no sweep takes it for a leftover.
    Live().Add(n);
    fd = env.OpenAt(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) break;
    const int err = errno;
    Live().Remove(n);
    // A name left by an earlier process of the same id: take the next one.
    if (err != EEXIST || tries >= 100) {
      ::close(dir_fd);
      return Fail("open", JoinPath({dir.Path(), name}), err);
    }
  }
  // From here on the object removes the hidden name, whatever happens.
  NewFile f(env, fd, dir_fd, dir.Path(), std::move(name), n);
  if (const int err = WriteAllThrough(env, fd, data); err != 0) {
    return Fail("write", JoinPath({f.dirPath_, f.tmp_}), err);
  }
  // The disk may start on the bytes now; a failure shows in the flush.
  ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
  return f;
}

NewFile::NewFile(NewFile&& o) noexcept
    : env_(o.env_),
      fd_(o.fd_),
      dirFd_(o.dirFd_),
      dirPath_(std::move(o.dirPath_)),
      tmp_(std::move(o.tmp_)),
      serial_(o.serial_),
      flushed_(o.flushed_),
      syncErr_(o.syncErr_) {
  o.fd_ = -1;
  o.dirFd_ = -1;
}

NewFile::~NewFile() {
  if (fd_ >= 0) ::close(fd_);
  if (dirFd_ < 0) return;
  env_->UnlinkAt(dirFd_, tmp_.c_str());
  ::close(dirFd_);
  Live().Remove(serial_);
}

errors::Result<void> NewFile::Flush() {
  if (flushed_) return {};
  // A failed sync stays failed: the kernel may have dropped the pages it could not write, and a
  // second sync would then report success for bytes that never reached the disk.
  if (syncErr_ == 0 && env_->DataSync(fd_) != 0) syncErr_ = errno;
  if (syncErr_ != 0) return Fail("sync", JoinPath({dirPath_, tmp_}), syncErr_);
  flushed_ = true;
  return {};
}

errors::Result<void> NewFile::LinkAs(std::string_view name_in) {
  const std::string path = JoinPath({dirPath_, name_in});
  if (!OneElement(name_in)) return Fail("link", path, EINVAL);
  // Flushed before it can get its final name, so that name never shows a part of the bytes.
  TRY(Flush());
  const std::string name(name_in);
  if (env_->LinkAt(dirFd_, tmp_.c_str(), name.c_str()) != 0) return Fail("link", path, errno);
  return {};
}

errors::Result<std::vector<std::string>> RemoveStaleNewFiles(const Dir& dir, Env& env) {
  const auto entries = TRY(ListDir(dir));
  const pid_t self = ::getpid();
  std::vector<std::string> removed;
  errors::Result<void> first;
  for (const Entry& e : entries) {
    pid_t pid = 0;
    unsigned long n = 0;
    if (e.IsDir || !ParseHidden(e.Name, pid, n)) continue;
    const bool ended = pid == self ? !Live().Has(n) : ::kill(pid, 0) != 0 && errno == ESRCH;
    if (!ended) continue;
    struct stat st {};
    if (::fstatat(dir.Fd(), e.Name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (env.UnlinkAt(dir.Fd(), e.Name.c_str()) == 0) {
      removed.push_back(e.Name);
    } else if (errno != ENOENT && first) {
      first = Fail("unlink", JoinPath({dir.Path(), e.Name}), errno);
    }
  }
  if (!first) return first.error();
  return removed;
}

DirSyncs::Stake::~Stake() {
  if (owner_ != nullptr) owner_->Leave(id_);
}

errors::Result<DirSyncs::Stake> DirSyncs::Expect(const Dir& dir) {
  const DirID id = TRY(IDOf(dir));
  std::lock_guard lock(mu_);
  Slot& slot = slots_[id];
  ++slot.users;
  ++slot.onWay;
  return Stake(this, id);
}

void DirSyncs::Leave(DirID id) {
  std::lock_guard lock(mu_);
  Slot& slot = slots_[id];
  --slot.onWay;
  Release(id, slot);
  cv_.notify_all();
}

void DirSyncs::Release(DirID id, Slot& slot) {
  if (--slot.users == 0) slots_.erase(id);
}

errors::Result<void> DirSyncs::Sync(const Dir& dir, Stake* stake) {
  const bool staked = stake != nullptr && stake->owner_ == this;
  const DirID id = staked ? stake->id_ : TRY(IDOf(dir));
  const auto due = std::chrono::steady_clock::now() + hold_;
  std::unique_lock lock(mu_);
  ++waiting_;
  Slot& slot = slots_[id];
  if (staked) {
    // The stake's share of the slot is this call's now.
    stake->owner_ = nullptr;
    --slot.onWay;
    cv_.notify_all();
  } else {
    ++slot.users;
  }
  if (!slot.next) slot.next = std::make_shared<Round>();
  const std::shared_ptr<Round> mine = slot.next;
  while (!mine->done) {
    if (slot.running || slot.next != mine) {
      cv_.wait(lock);
    } else if (slot.onWay > 0 && std::chrono::steady_clock::now() < due) {
      cv_.wait_until(lock, due);
    } else {
      // This round starts now: whoever comes from here on waits for the next.
      slot.running = true;
      slot.next = nullptr;
      lock.unlock();
      const int err = env_.SyncDir(dir.Fd()) == 0 ? 0 : errno;
      lock.lock();
      mine->err = err;
      mine->done = true;
      slot.running = false;
      cv_.notify_all();
    }
  }
  Release(id, slot);
  --waiting_;
  if (mine->err != 0) return Fail("sync", dir.Path(), mine->err);
  return {};
}

int DirSyncs::Waiting() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

bool DirSyncs::Known(DirID id) const {
  std::lock_guard lock(mu_);
  return known_.contains(id);
}

void DirSyncs::MarkKnown(DirID id) {
  std::lock_guard lock(mu_);
  if (known_.size() >= kKnown) known_.clear();
  known_.insert(id);
}

errors::Result<std::string> ReadFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail("open", path, errno);
  std::string out;
  std::array<char, 8192> buf;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return Fail("read", path, err);
    }
    if (n == 0) break;
    out.append(buf.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

errors::Result<void> WriteFile(const std::string& path, std::span<const std::uint8_t> data, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Fail("open", path, errno);
  return WriteAndClose(fd, data, path);
}

errors::Result<Holds> CompareAt(const Dir& dir, std::string_view name_in, std::span<const std::uint8_t> data) {
  const std::string path = JoinPath({dir.Path(), name_in});
  if (!OneElement(name_in)) return Fail("open", path, EINVAL);
  const std::string name(name_in);
  const int fd = ::openat(dir.Fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    switch (errno) {
      case ENOENT:
        return Holds::Nothing;
      case ELOOP:   // a link
      case ENXIO:   // a socket
      case EACCES:  // not ours to read: not the same file as far as we can tell
      case EPERM:
      case EWOULDBLOCK:
        return Holds::Different;
      default:
        return Fail("open", path, errno);
    }
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail("stat", path, errno);
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != data.size()) return Holds::Different;
  std::array<std::uint8_t, 64 * 1024> buf;
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::read(fd, buf.data(), std::min(buf.size(), data.size() - done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail("read", path, errno);
    }
    if (n == 0) return Holds::Different;  // shorter than it said
    if (!std::equal(buf.begin(), buf.begin() + n, data.begin() + static_cast<std::ptrdiff_t>(done))) {
      return Holds::Different;
    }
    done += static_cast<std::size_t>(n);
  }
  return Holds::Same;
}

}  // namespace orvane::common::lib::osfile
