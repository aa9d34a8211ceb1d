// Durations as the command line and the log write them: a sequence of decimal numbers, each
// with an optional fraction and a unit ("ns", "us" or "µs", "ms", "s", "m", "h"), optionally
// signed: "100ms", "1.5s", "1h30m", "0".
//
// Thread safety: pure functions; AddDuration at start-up only, from the main thread.
#pragma once

#include <CLI/CLI.hpp>

#include <chrono>
#include <string>
#include <string_view>

#include "orvane/common/lib/errors/errors.h"

namespace quorvel::cmd::devtool {

namespace errors = ::orvane::common::lib::errors;

// The duration of the text; "time: invalid duration %q", "time: missing unit in duration %q"
// or "time: unknown unit %q in duration %q" otherwise.
errors::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// The shortest text that reads back as d: "0s", "850ns", "1.5µs", "12.345ms", "2.5s", "1h2m3s".
std::string FormatDuration(std::chrono::nanoseconds d);

// Adds a duration option bound to `*d` (which must outlive parsing): `*d` takes the default
// `def` (a text ParseDuration reads) now, and the option's text when it is given; a text that
// does not read is refused by the parser with ParseDuration's message.
CLI::Option* AddDuration(CLI::App* app, const std::string& name, std::chrono::nanoseconds* d, const std::string& help,
                         std::string_view def);

}  // namespace quorvel::cmd::devtool
