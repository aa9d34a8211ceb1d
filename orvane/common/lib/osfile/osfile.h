// Files that the operator services write below a directory of their own, with names built
// from text that arrived over the network; and whole files by path for the tools.
//
// Paths are slash-separated texts. `CleanPath` and `IsWithin` judge them lexically. The writers
// then make sure the file system agrees: below the base directory every element is entered
// with O_NOFOLLOW, so a symbolic link planted in the tree (or at the file's own name) is never
// followed and nothing is made or written outside the base. The base directory itself is taken
// as the caller names it (it may be, or lie below, a link the operator set up).
//
// Durable writes (`NewFile`, `MakeDirs` with `DirSyncs`) make their system calls through an
// `Env`, so that a test can watch them or make them fail.
//
// Failures of system calls are `PathError` reasons ("mkdir storage/2024: Not a directory"),
// found with errors::As.
// Thread safety: every function may be called from any thread; making a directory that another
// thread has just made is no failure.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// The system calls of the durable writers, one virtual member each, made as the system's own:
// the result of the call, and -1 with errno set on failure. The base class makes the real
// calls; a test derives from it to watch a call or to fail it (set errno, return -1) and calls
// the base for the rest.
// Thread safety: the writers call it from any thread; a test's own must allow that.
class Env {
 public:
  virtual ~Env() = default;
  virtual int OpenAt(int dir_fd, const char* name, int flags, mode_t mode);
  virtual ssize_t Write(int fd, const void* data, std::size_t size);
  // fdatasync of a file written.
  virtual int DataSync(int fd);
  // fsync of a directory: its entries made or removed so far become durable.
  virtual int SyncDir(int dir_fd);
  // mkdirat; `dir_fd` AT_FDCWD for a path.
  virtual int MkdirAt(int dir_fd, const char* name, mode_t mode);
  // linkat within one directory, links not followed.
  virtual int LinkAt(int dir_fd, const char* from, const char* to);
  // unlinkat of a file.
  virtual int UnlinkAt(int dir_fd, const char* name);

  // The system's (never destroyed).
  static Env& Default();
};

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

// A directory's identity on its file system.
using DirID = std::pair<dev_t, ino_t>;

// The directory fsyncs of writers that make files durable (a group commit): threads that need
// one directory synced at the same time share one fsync. A writer may announce beforehand that
// it will need the directory synced (`Expect`, when it starts writing there); a sync then waits
// for the writers announced, at most the hold, so that files landing in one directory together
// (the files of one device request) cost one fsync of it, not one each. Also remembers which
// directories are known durable in their parent (`MakeDirs`).
// Ownership: holds only `env` (which must outlive it) and its own bookkeeping; a `Stake` must
// not outlive its DirSyncs.
// Thread safety: every member may be called from any thread; a Stake is used by one thread.
class DirSyncs {
 public:
  // How long a sync waits at most for the writers announced.
  static constexpr std::chrono::milliseconds kHold{20};

  explicit DirSyncs(Env& env = Env::Default(), std::chrono::milliseconds hold = kHold) : env_(env), hold_(hold) {}
  DirSyncs(const DirSyncs&) = delete;
  DirSyncs& operator=(const DirSyncs&) = delete;

  Env& GetEnv() const { return env_; }

  // A writer's announcement that it will sync one directory: awaited by the syncs of that
  // directory until it is handed to `Sync` or goes. Movable, not copyable.
  class Stake {
   public:
    Stake(Stake&& o) noexcept : owner_(o.owner_), id_(o.id_) { o.owner_ = nullptr; }
    Stake& operator=(Stake&&) = delete;
    Stake(const Stake&) = delete;
    Stake& operator=(const Stake&) = delete;
    ~Stake();

   private:
    friend class DirSyncs;
    Stake(DirSyncs* owner, DirID id) : owner_(owner), id_(id) {}
    DirSyncs* owner_;  // null once handed to Sync, or moved from
    DirID id_;
  };
  // Announces a writer of `dir` (PathError "stat" when it cannot be told).
  errors::Result<Stake> Expect(const Dir& dir);

  // Makes every entry that `dir` gained or lost before this call durable. An fsync of the
  // directory already running when it is called does not count (it may have begun before the
  // entry was made): the caller waits for the next one, which it shares with every caller that
  // came meanwhile; that one starts when no announced writer is still on its way, or once the
  // hold has passed since the caller came. `stake`, of `dir`, is handed in: its writer is no
  // longer awaited. A failed fsync fails every caller that shared it (PathError "sync").
  errors::Result<void> Sync(const Dir& dir, Stake* stake = nullptr);
  // Callers inside `Sync` right now, the one whose fsync runs included.
  int Waiting() const;

  // Whether the directory `id` is known to be durable in its parent (its parent was synced
  // after it was made or found), and the marking of one. At most kKnown are kept (all are
  // forgotten at once past it: they are synced again when next found).
  bool Known(DirID id) const;
  void MarkKnown(DirID id);
  static constexpr std::size_t kKnown = 4096;

 private:
  // One fsync of a directory and what it gave; shared by the callers that wait for it.
  struct Round {
    bool done = false;
    int err = 0;
  };
  struct Slot {
    bool running = false;          // a round's fsync runs now
    std::shared_ptr<Round> next;   // the round that starts when the running one has ended
    int users = 0;                 // callers and stakes holding the slot
    int onWay = 0;                 // stakes not handed to Sync yet
  };
  // A stake that goes without Sync.
  void Leave(DirID id);
  // Takes a user's share of the slot back; the slot goes with the last (under mu_).
  void Release(DirID id, Slot& slot);

  Env& env_;
  const std::chrono::milliseconds hold_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<DirID, Slot> slots_;
  std::set<DirID> known_;
  int waiting_ = 0;
};

// Makes the directory `base` (with its missing parents, following links as any path does) and
// below it each element of `rel` with `mode` (the umask applies), and opens the last one.
// `rel` must be relative and hold no "." or ".." element (else EINVAL); below `base` no
// symbolic link is followed (ELOOP or ENOTDIR), and an element that exists as anything but a
// directory fails with ENOTDIR. The result's Path() is JoinPath({base, rel}). A level below
// `base` that exists costs no mkdir call.
// With `durable`, the directories are durable in their parents when it returns: the parent of
// every directory made, and of every directory found that `durable` does not know as durable
// yet, is synced through `durable` (PathError "sync" when that fails), and each is then known.
// For the levels of `base` down from the root that this call did not make, a parent that cannot
// be opened or synced is passed over (they are the operator's; the syncs cover a level another
// thread has just made). The calls go through durable->GetEnv(). The entries of the last
// directory are the caller's to sync. Without `durable` nothing is synced (files that need not
// survive a power failure).
errors::Result<Dir> MakeDirs(std::string_view base, std::string_view rel, mode_t mode, DirSyncs* durable = nullptr);

// Opens the directory at `path` as named (links followed, as any path is).
errors::Result<Dir> OpenDir(std::string_view path);
// Opens the directory `name` (one path element) of `dir`; a symbolic link there is not
// followed (ELOOP or ENOTDIR).
errors::Result<Dir> OpenDirAt(const Dir& dir, std::string_view name);

// An entry of a directory listing.
struct Entry {
  std::string Name;
  bool IsDir = false;  // a directory (a link to one is not)
};
// The entries of `dir` other than "." and "..", in no particular order.
errors::Result<std::vector<Entry>> ListDir(const Dir& dir);

// Creates or truncates the file `name` (one path element) in `dir` with `mode` for a new file
// (the umask applies; an existing file keeps its mode) and writes all of `data`. A symbolic
// link at `name` is not followed (ELOOP). Errors name the path Path()/name.
errors::Result<void> WriteFileAt(const Dir& dir, std::string_view name, std::span<const std::uint8_t> data,
                                 mode_t mode);

// A file written whole under a fresh hidden name of its directory (".tmp-<pid>-<n>": the
// process id and a number of the process, made with O_EXCL and `mode`, the umask applying),
// flushed to the disk (fdatasync) and then given its final name with `LinkAs`, which never
// replaces anything: the file appears under the final name whole or not at all. The hidden name
// is removed when the object goes, whatever happened; the names given with `LinkAs` stay. The
// names, given and removed, are durable once the caller has synced the directory (`DirSyncs`).
// A process that ends while it holds one leaves its hidden file behind: `RemoveStaleNewFiles`.
//
// `Write` starts the disk's writing of the bytes without waiting for it; `Flush` waits. Files
// written one after the other and then flushed share the file system's journal commit, so
// several new files cost about one flush: write them all, then flush each.
// Ownership: holds the file's descriptor, its own descriptor of the directory and a reference
// to `env`, which must outlive it. Movable, not copyable; one thread at a time.
class NewFile {
 public:
  // Writes `data`; on failure nothing is left in `dir`. Errors name the hidden file's path.
  static errors::Result<NewFile> Write(const Dir& dir, std::span<const std::uint8_t> data, mode_t mode,
                                       Env& env = Env::Default());
  NewFile(NewFile&& o) noexcept;
  NewFile& operator=(NewFile&& o) = delete;
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;
  ~NewFile();

  // Flushes the bytes to the disk, once (PathError "sync" naming the hidden file). After a
  // failed flush every later one, and so every `LinkAs`, fails with the same error.
  errors::Result<void> Flush();
  // Flushes (when not done yet), then links the file as `name` (one path element) of its
  // directory, unless `name` exists in any form (file, directory, link): then a PathError
  // "link" with EEXIST, and nothing changes.
  errors::Result<void> LinkAs(std::string_view name);

 private:
  NewFile(Env& env, int fd, int dir_fd, std::string dir_path, std::string tmp, unsigned long serial)
      : env_(&env), fd_(fd), dirFd_(dir_fd), dirPath_(std::move(dir_path)), tmp_(std::move(tmp)), serial_(serial) {}
  Env* env_;
  int fd_ = -1;
  int dirFd_ = -1;
  std::string dirPath_;
  std::string tmp_;
  unsigned long serial_ = 0;
  bool flushed_ = false;
  int syncErr_ = 0;  // the errno of a failed sync: every later sync fails with it
};

// Removes the hidden files of `NewFile`s in `dir` whose makers have ended: those named after a
// process id that no process has, and those named after this process's id that this process
// does not hold (left by an earlier process with the same id, as in a container, whose first
// process has the same id at every start). A hidden file of a running process, this one
// included, is never removed; other names, and anything but a regular file, are left alone.
// Returns the names removed; fails when `dir` cannot be listed or an entry cannot be removed
// (after trying every other).
errors::Result<std::vector<std::string>> RemoveStaleNewFiles(const Dir& dir, Env& env = Env::Default());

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
