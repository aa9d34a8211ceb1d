// Files that the operator services write below a directory of their own, with names built
// from text that arrived over the network; and whole files by path for the tools.
//
// Paths are slash-separated texts. `CleanPath` and `IsWithin` judge them lexically. The writers
// then make sure the file system agrees: below the base directory every element is entered
// with O_NOFOLLOW, so a symbolic link planted in the tree (or at the file's own name) is never
// followed and nothing is made or written outside the base. The base directory itself is taken
// as the caller names it (it may be, or lie below, a link the operator set up).
//
// Failures of system calls are `PathError` reasons ("mkdir storage/2024: Not a directory"),
// found with errors::As.
// Thread safety: every function may be called from any thread; making a directory that another
// thread has just made is no failure.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "orvane/common/lib/errors/errors.h"

namespace orvane::common::lib::osfile {

namespace errors = ::orvane::common::lib::errors;

// A failed system call on a path: the operation ("mkdir", "open", "write"), the path and the
// system's error number. Text: "<op> <path>: <strerror>".
class PathError : public errors::Cause {
 public:
  PathError(std::string op, std::string path, int err) : op_(std::move(op)), path_(std::move(path)), errno_(err) {}
  std::string Text() const override;
  const std::string& Op() const { return op_; }
  const std::string& Path() const { return path_; }
  int Errno() const { return errno_; }

 private:
  std::string op_, path_;
  int errno_;
};

// The shortest lexically equal path: doubled slashes and "." elements dropped, ".." folded
// into its parent where there is one (a rooted path's ".." at the root is dropped, a relative
// path keeps its leading ".."); "." for an empty result.
std::string CleanPath(std::string_view p);

// `elements` joined by "/" (empty elements skipped) and cleaned; "" when all are empty.
std::string JoinPath(std::initializer_list<std::string_view> elements);

// The last element of `path`, trailing "/" ignored: "." for an empty path, "/" for a path of
// slashes only ("keys/holder.akey" -> "holder.akey", "/a/b/" -> "b").
std::string BaseName(std::string_view path);

// Whether `path` names `base` itself or something below it, both taken cleaned. A relative
// base "." holds every relative path that does not climb out with "..".
bool IsWithin(std::string_view base, std::string_view path);

// An open directory; closes its descriptor when it goes. Movable, not copyable.
class Dir {
 public:
  Dir() = default;
  Dir(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  Dir(Dir&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) { o.fd_ = -1; }
  Dir& operator=(Dir&& o) noexcept;
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
  ~Dir();

  int Fd() const { return fd_; }
  // The path it was opened by (for messages and for the caller's answer).
  const std::string& Path() const { return path_; }

 private:
  int fd_ = -1;
  std::string path_;
};

// Makes the directory `base` (with its missing parents, following links as any path does) and
// below it each element of `rel` with `mode` (the umask applies), and opens the last one.
// `rel` must be relative and hold no "." or ".." element (else EINVAL); below `base` no
// symbolic link is followed (ELOOP or ENOTDIR), and an element that exists as anything but a
// directory fails with ENOTDIR. The result's Path() is JoinPath({base, rel}).
errors::Result<Dir> MakeDirs(std::string_view base, std::string_view rel, mode_t mode);

// Creates or truncates the file `name` (one path element) in `dir` with `mode` for a new file
// (the umask applies; an existing file keeps its mode) and writes all of `data`. A symbolic
// link at `name` is not followed (ELOOP). Errors name the path Path()/name.
errors::Result<void> WriteFileAt(const Dir& dir, std::string_view name, std::span<const std::uint8_t> data,
                                 mode_t mode);

// A file written whole under a fresh hidden name of its directory (".tmp-<pid>-<n>", made with
// O_EXCL and `mode`, the umask applying) that is then given its final name with `LinkAs`, which
// never replaces anything: the file appears under the final name whole or not at all. The
// hidden name is removed when the object goes; the names given with `LinkAs` stay.
// Ownership: holds its own descriptor of the directory. Movable, not copyable; one thread at a
// time.
class NewFile {
 public:
  // Writes `data`; on failure nothing is left in `dir`. Errors name the hidden file's path.
  static errors::Result<NewFile> Write(const Dir& dir, std::span<const std::uint8_t> data, mode_t mode);
  NewFile(NewFile&& o) noexcept;
  NewFile& operator=(NewFile&& o) = delete;
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;
  ~NewFile();

  // Links the file as `name` (one path element) of its directory, unless `name` exists in any
  // form (file, directory, link): then a PathError "link" with EEXIST, and nothing changes.
  errors::Result<void> LinkAs(std::string_view name) const;

 private:
  NewFile(int dir_fd, std::string dir_path, std::string tmp)
      : dirFd_(dir_fd), dirPath_(std::move(dir_path)), tmp_(std::move(tmp)) {}
  int dirFd_ = -1;
  std::string dirPath_;
  std::string tmp_;
};

// Whole files by path, links followed as any path is (for the tools and their own paths, not
// for names from the network). Errors are PathError reasons naming `path`; no descriptor is
// left open.
// The whole content of the file.
errors::Result<std::string> ReadFile(const std::string& path);
// Creates the file, or empties an existing one (which keeps its mode), with `mode` for a new
// file (the umask applies) and writes all of `data`.
errors::Result<void> WriteFile(const std::string& path, std::span<const std::uint8_t> data, mode_t mode);

// The write loop of every writer here: all of `data` to the open descriptor `fd`, again after
// an interrupted or short write. 0, or the system's error number of the write that failed;
// `fd` stays open either way.
int WriteAll(int fd, std::span<const std::uint8_t> data);

// What the entry `name` (one path element) of `dir` holds compared with `data`.
enum class Holds {
  Nothing,    // no entry of that name
  Same,       // a regular file of exactly these bytes
  Different,  // anything else: other bytes, a directory, a link (never followed), a device
};
// Reads at most data.size() bytes of the entry. A failed read is an error (PathError "read").
errors::Result<Holds> CompareAt(const Dir& dir, std::string_view name, std::span<const std::uint8_t> data);

}  // namespace orvane::common::lib::osfile
