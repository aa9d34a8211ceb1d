#include "orvane/common/lib/osfile/osfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

}  // namespace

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
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return Fail("write", path, err);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0 && errno != EINTR) return Fail("close", path, errno);
  return {};
}

}  // namespace orvane::common::lib::osfile
