// Durations as the command line and the log write them: a sequence of decimal numbers, each
// with an optional fraction and a unit ("ns", "us" or "µs", "ms", "s", "m", "h"), optionally
// signed: "100ms", "1.5s", "1h30m", "0".
//
// Thread safety: pure functions.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "orvane/common/lib/errors/errors.h"

namespace quorvel::cmd::devtool::fiscal_drive_emulator {

namespace errors = ::orvane::common::lib::errors;

// The duration of the text; "time: invalid duration %q", "time: missing unit in duration %q"
// or "time: unknown unit %q in duration %q" otherwise.
errors::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// The shortest text that reads back as d: "0s", "850ns", "1.5µs", "12.345ms", "2.5s", "1h2m3s".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace quorvel::cmd::devtool::fiscal_drive_emulator
