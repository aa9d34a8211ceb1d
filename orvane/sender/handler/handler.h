// The file saver's store: writes a processed device file and its JSON document (a pair) into a
// tree of directories by local date, time and terminal id below the storage directory.
//
//   <storage>/YYYY/MM/DD/hh/mm/<terminal id>/<terminal id>-<VVVV>-<sequence>[-<n>].<type>[.json]
//
// VVVV is the applet version in four upper-case hex digits, the sequence text is filled with
// zeros on the left to 16 characters (a longer one stays whole). Directories are made with mode
// 0755, files written with mode 0655 (the umask applies to both).
//
// A stored file is never replaced. The pair is told by the device file's bytes (the document is
// derived from them): where the name already holds the same device file, the request is a
// resend and the stored pair stays as it is (a missing document is added); where the name holds
// anything else (another device file, or a document without its device file that differs from
// this one), the pair is stored beside it under the first free name with "-2", "-3", ... after
// the sequence text (at most 1000 names), and a warning names both. So a pair always shares its
// name, the type stays the name's last part, and the answer names the paths actually used.
// Each file is written whole under a hidden name (".tmp-...") in its directory, flushed to the
// disk and then linked to its final name, so a final name never shows a part of a file; the
// hidden name is removed on every path, failures and a stop included.
//
// Durable before answered: `Handle` returns the paths only once the two names and every
// directory of their path are durable (a power failure afterwards loses neither): the
// directory of the pair is synced after its names are linked (a resend's too, as another
// request may have linked them a moment ago), and a directory that was made, or found but not
// yet known durable, has its parent synced first. Saves that land in one directory at the same
// time share its sync (osfile::DirSyncs: a sync waits up to 20 ms for the saves under way
// there), so the files of one device request cost one directory sync, not one each. The
// storage directory's own path is made durable too, once per handler (osfile::MakeDirs).
//
// Hidden files of a process that ended while saving are swept by `SweepHidden`, which the file
// saver calls at its start.
//
// The names come from the bus, so they are checked before any path is built: the terminal id
// must be a terminal id text (two capital letters, twelve digits); the sequence text and the
// type name must not hold "/", "\", "..", NUL or any other control character. The tree is
// entered without following symbolic links (orvane/common/lib/osfile), and the final path must
// lie below the storage directory. Every storing failure, a refused name included, has the root
// reason "file system error".
//
// Thread safety: a handler is immutable after construction (`SetClock` before sharing it) but
// for `Stop`; any number of threads may call `Handle` and `Stop` at once. The files are written
// in parallel; the names are chosen and linked one save at a time in the process (any
// handler), so two saves of one name end as one stored pair (the same device file) or two
// pairs side by side. Another process writing into the same tree never gets a file replaced
// either, but may leave a document beside a device file that is not its own when both pick one
// name at the same moment.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "orvane/bus/bus/records.h"
#include "orvane/common/lib/errors/errors.h"
#include "orvane/common/lib/metrics/metrics.h"
#include "orvane/common/lib/osfile/osfile.h"

namespace orvane::sender::handler {

namespace errors = ::orvane::common::lib::errors;

// The root reason of every storing failure.
inline const errors::ErrorFactory ErrFileSystem = errors::ErrorMessage("file system error");

// "saved_receipt_type_count" of the default registry, label "file_type": one count per request
// answered with its two stored paths (a resend included). Defined at program start.
::orvane::common::lib::metrics::Family& SavedReceiptTypeCount();

class SaveFileHandler {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // `receipts_tmp_dir`: the storage directory, made when missing. `env`: the file system calls
  // (tests watch or fail them); it must outlive the handler.
  explicit SaveFileHandler(std::string receipts_tmp_dir,
                           ::orvane::common::lib::osfile::Env& env = ::orvane::common::lib::osfile::Env::Default());

  // The time source of the stored names (tests); the system clock by default.
  void SetClock(Clock now) { now_ = std::move(now); }

  // Stores the JSON document (type name + ".json") and the device file (type name) as one pair,
  // under the local time taken once. A length that differs from `JsonFileSize` and a document
  // that is not valid JSON are only logged. When either file cannot be written nothing is
  // stored; when the device file cannot be linked after its document, the document stays.
  errors::Result<::orvane::bus::bus::SavedFilePathsResponse> Handle(const ::orvane::bus::bus::SaveFilesRequest& req) const;

  // From now on every save that has not linked its names yet fails ("file system error", the
  // files it wrote removed) and no new one writes anything; saves linking now end as usual.
  // For the end of the service: what runs then ends after at most its current write.
  void Stop() { stopped_->store(true); }

  // Removes the hidden files that ended processes left in the storage tree
  // (osfile::RemoveStaleNewFiles), newest minutes first, in at most `max_dirs` directories,
  // and logs each directory swept; returns how many files were removed. A tree that is not
  // there yet holds none.
  int SweepHidden(int max_dirs = kSweepDirs) const;
  static constexpr int kSweepDirs = 4096;

  // Stores one pair at local time `t` (`type`: the device file's extension); returns the two
  // full paths used.
  errors::Result<::orvane::bus::bus::SavedFilePathsResponse> save2tmp(std::chrono::system_clock::time_point t,
                                                                       std::string_view terminal_id,
                                                                       std::uint16_t version, std::string_view seq,
                                                                       std::string_view type,
                                                                       std::span<const std::uint8_t> json,
                                                                       std::span<const std::uint8_t> file) const;

 private:
  std::string receiptsTmpDir;
  Clock now_;
  ::orvane::common::lib::osfile::Env* env_;
  std::shared_ptr<::orvane::common::lib::osfile::DirSyncs> syncs_;
  std::shared_ptr<std::atomic<bool>> stopped_ = std::make_shared<std::atomic<bool>>(false);
};

std::shared_ptr<SaveFileHandler> NewSaveFileHandler(std::string dir);

}  // namespace orvane::sender::handler
