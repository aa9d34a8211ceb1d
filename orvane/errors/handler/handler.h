// The error collector's store: writes one error report as a read-only text file below the
// errors directory.
//
// Report file layout (plain text):
//
//   CLIENT-TCP-ADDRESS: <client address>\n
//   ERROR: <error>\n              one line per error, in order
//   \n\n
//   <body, byte for byte>
//
// The path is the errors directory joined with the report's trace file path, cleaned. Missing
// directories are made with mode 0755 and the file is created with mode 0444 (the umask applies
// to both). A report never replaces anything: the file is created exclusively (O_EXCL), so an
// entry already at its path (a report, a link, anything) stays as it is and the call fails with
// EEXIST, whatever the process's rights (as root too). The tree is entered without following
// symbolic links (orvane/common/lib/osfile), so neither a crafted path nor a planted link places
// a report outside the errors directory; a path that would leave it fails.
//
// Thread safety: immutable; any number of threads may call `Handle` at once.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvane/common/lib/errors/errors.h"

namespace orvane::errors::handler {

namespace errors = ::orvane::common::lib::errors;

class SaveErrorHandler {
 public:
  explicit SaveErrorHandler(std::string dir) : dir(std::move(dir)) {}

  // Writes one report at `trace_file_path` (relative to the errors directory). A failure of
  // the file system is returned unchanged (an `osfile::PathError` reason; errno EEXIST when
  // the path is taken).
  errors::Result<void> Handle(std::string_view trace_file_path, std::string_view client_addr,
                              const std::vector<std::string>& errs, std::span<const std::uint8_t> body) const;

  // The report text.
  static std::string Report(std::string_view client_addr, const std::vector<std::string>& errs,
                            std::span<const std::uint8_t> body);

 private:
  std::string dir;
};

SaveErrorHandler NewSaveErrorHandler(std::string dir);

}  // namespace orvane::errors::handler
