// The file saver's store: writes a processed device file and its JSON document into a tree of
// directories by local date, time and terminal id below the storage directory.
//
//   <storage>/YYYY/MM/DD/hh/mm/<terminal id>/<terminal id>-<VVVV>-<sequence>.<type>[.json]
//
// VVVV is the applet version in four upper-case hex digits, the sequence text is filled with
// zeros on the left to 16 characters (a longer one stays whole). Directories are made with mode
// 0755, files written with mode 0655 (the umask applies to both); an existing file of the same
// name is overwritten.
//
// The names come from the bus, so they are checked before any path is built: the terminal id
// must be a terminal id text (two capital letters, twelve digits); the sequence text and the
// type name must not hold "/", "\", "..", NUL or any other control character. The tree is
// entered without following symbolic links (orvane/common/lib/osfile), and the final path must
// lie below the storage directory. Every storing failure, a refused name included, has the root
// reason "file system error" and writes nothing.
//
// Thread safety: a handler is immutable after construction (`SetClock` before sharing it); any
// number of threads may call `Handle` at once. Saves into one directory do not disturb each
// other; two saves of the same names race and the later write wins.
#pragma once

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

namespace orvane::sender::handler {

namespace errors = ::orvane::common::lib::errors;

// The root reason of every storing failure.
inline const errors::ErrorFactory ErrFileSystem = errors::ErrorMessage("file system error");

// "saved_receipt_type_count" of the default registry, label "file_type": one count per request
// whose two files were both stored. Defined at program start.
::orvane::common::lib::metrics::Family& SavedReceiptTypeCount();

class SaveFileHandler {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // `receipts_tmp_dir`: the storage directory, made when missing.
  explicit SaveFileHandler(std::string receipts_tmp_dir);

  // The time source of the stored names (tests); the system clock by default.
  void SetClock(Clock now) { now_ = std::move(now); }

  // Stores the JSON document (type name + ".json"), then the device file (type name), both
  // under the local time taken once. A length that differs from `JsonFileSize` and a document
  // that is not valid JSON are only logged. A failing JSON store stores nothing; a failing
  // device file store leaves the JSON document stored.
  errors::Result<::orvane::bus::bus::SavedFilePathsResponse> Handle(const ::orvane::bus::bus::SaveFilesRequest& req) const;

  // Stores one file at local time `t`; returns its full path.
  errors::Result<std::string> save2tmp(std::chrono::system_clock::time_point t, std::string_view terminal_id,
                                       std::uint16_t version, std::string_view seq, std::string_view ext,
                                       std::span<const std::uint8_t> data) const;

 private:
  std::string receiptsTmpDir;
  Clock now_;
};

std::shared_ptr<SaveFileHandler> NewSaveFileHandler(std::string dir);

}  // namespace orvane::sender::handler
