/*
 * Reads and writes whole files with plain system calls, turning a failed call into an error that
 * names the operation, the path and the system's reason. Both directions loop, because one call
 * may move only part of the data, and repeat a call interrupted by a signal.
 */
#include "quorvel/cmd/devtool/osfile/osfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quorvel::cmd::devtool::osfile {
namespace {

errors::Error SysError(const char* op, const std::string& path, int err) {
  return errors::Errorf("%s %s: %s", op, path, std::strerror(err));
}

}  // namespace

errors::Result<std::string> ReadFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SysError("open", path, errno);
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return SysError("read", path, err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// The mode counts only when the file is created. Truncation happens at open, so a later failure
// leaves the file empty or partly written.
errors::Result<void> WriteFile(const std::string& path, std::span<const char> data, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return SysError("open", path, errno);
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return SysError("write", path, err);
    }
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts.
  if (::close(fd) != 0) return SysError("close", path, errno);
  return {};
}

errors::Result<void> WriteFile(const std::string& path, std::span<const unsigned char> data, mode_t mode) {
  return WriteFile(path, std::span<const char>(reinterpret_cast<const char*>(data.data()), data.size()), mode);
}

}  // namespace quorvel::cmd::devtool::osfile
