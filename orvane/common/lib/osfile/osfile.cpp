#include "orvane/common/lib/osfile/osfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <initializer_list>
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

// Writes all of `data` to `fd` (flushed to the disk first when `sync`) and closes it; on
// failure the descriptor is closed too.
errors::Result<void> WriteAndClose(int fd, std::span<const std::uint8_t> data, const std::string& path, bool sync) {
  if (const int err = WriteAll(fd, data); err != 0) {
    ::close(fd);
    return Fail("write", path, err);
  }
  if (sync && ::fdatasync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    return Fail("sync", path, err);
  }
  if (::close(fd) != 0 && errno != EINTR) return Fail("close", path, errno);
  return {};
}

}  // namespace

int WriteAll(int fd, std::span<const std::uint8_t> data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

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

errors::Result<Dir> MakeDirs(std::string_view base_in, std::string_view rel, mode_t mode) {
  const std::string base = base_in.empty() ? std::string(".") : std::string(base_in);
  const auto rel_elements = Elements(rel);
  if (!rel.empty() && rel[0] == '/') return Fail("mkdir", JoinPath({base, rel}), EINVAL);
  for (std::string_view e : rel_elements) {
    if (!OneElement(e)) return Fail("mkdir", JoinPath({base, rel}), EINVAL);
  }

  // The base as named: every missing level made, links followed.
  std::string prefix = base[0] == '/' ? "/" : "";
  for (std::string_view e : Elements(base)) {
    if (!prefix.empty() && prefix.back() != '/') prefix.push_back('/');
    prefix.append(e);
    if (::mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST) return Fail("mkdir", prefix, errno);
  }
  int fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail("mkdir", base, errno);
  Dir dir(fd, CleanPath(base));

  // Below the base: one level at a time, never through a link.
  for (std::string_view e : rel_elements) {
    const std::string name(e);
    const std::string path = JoinPath({dir.Path(), e});
    if (::mkdirat(dir.Fd(), name.c_str(), mode) != 0 && errno != EEXIST) return Fail("mkdir", path, errno);
    const int next = ::openat(dir.Fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return Fail("mkdir", path, errno);
    dir = Dir(next, path);
  }
  return dir;
}

errors::Result<void> WriteFileAt(const Dir& dir, std::string_view name_in, std::span<const std::uint8_t> data,
                                 mode_t mode) {
  const std::string path = JoinPath({dir.Path(), name_in});
  if (!OneElement(name_in)) return Fail("open", path, EINVAL);
  const std::string name(name_in);
  const int fd = ::openat(dir.Fd(), name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return Fail("open", path, errno);
  return WriteAndClose(fd, data, path, false);
}

errors::Result<NewFile> NewFile::Write(const Dir& dir, std::span<const std::uint8_t> data, mode_t mode) {
  static std::atomic<unsigned long> serial{0};
  int fd = -1;
  std::string name;
  for (int tries = 0; fd < 0; ++tries) {
    name = format::Sprintf(".tmp-%v-%v", ::getpid(), serial.fetch_add(1));
    fd = ::openat(dir.Fd(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    // A name left by an earlier process of the same id: take the next one.
    if (fd < 0 && (errno != EEXIST || tries >= 100)) return Fail("open", JoinPath({dir.Path(), name}), errno);
  }
  const int dir_fd = ::fcntl(dir.Fd(), F_DUPFD_CLOEXEC, 0);
  if (dir_fd < 0) {
    const int err = errno;
    ::close(fd);
    ::unlinkat(dir.Fd(), name.c_str(), 0);
    return Fail("open", dir.Path(), err);
  }
  NewFile f(dir_fd, dir.Path(), std::move(name));
  // Flushed before it can get its final name, so that name never shows a part of the bytes.
  TRY(WriteAndClose(fd, data, JoinPath({f.dirPath_, f.tmp_}), true));
  return f;
}

NewFile::NewFile(NewFile&& o) noexcept : dirFd_(o.dirFd_), dirPath_(std::move(o.dirPath_)), tmp_(std::move(o.tmp_)) {
  o.dirFd_ = -1;
}

NewFile::~NewFile() {
  if (dirFd_ < 0) return;
  ::unlinkat(dirFd_, tmp_.c_str(), 0);
  ::close(dirFd_);
}

errors::Result<void> NewFile::LinkAs(std::string_view name_in) const {
  const std::string path = JoinPath({dirPath_, name_in});
  if (!OneElement(name_in)) return Fail("link", path, EINVAL);
  const std::string name(name_in);
  if (::linkat(dirFd_, tmp_.c_str(), dirFd_, name.c_str(), 0) != 0) return Fail("link", path, errno);
  return {};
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
  return WriteAndClose(fd, data, path, false);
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
