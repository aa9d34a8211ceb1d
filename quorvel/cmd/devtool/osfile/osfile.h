// Whole-file reads and writes of the developer tools, with the system's error text in the
// returned error ("open x.bin: No such file or directory").
//
// Thread safety: plain functions over the file system.
#pragma once

#include <span>
#include <string>
#include <sys/types.h>

#include "orvane/common/lib/errors/errors.h"

namespace quorvel::cmd::devtool::osfile {

namespace errors = ::orvane::common::lib::errors;

// The whole content of the file.
errors::Result<std::string> ReadFile(const std::string& path);
// Creates the file, or empties an existing one, with `mode` (less the process's file-creation
// mask) and writes all of `data`.
errors::Result<void> WriteFile(const std::string& path, std::span<const char> data, mode_t mode);
errors::Result<void> WriteFile(const std::string& path, std::span<const unsigned char> data, mode_t mode);

}  // namespace quorvel::cmd::devtool::osfile
