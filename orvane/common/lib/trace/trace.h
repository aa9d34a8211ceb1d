// Relative paths of the error trace files written by the operator-side processors.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace orvane::common::lib::trace {

// "YYYY/MM/DD/hh/mm/YYYYMMDDhhmmss.mmm-<ip>-<terminal id>-error.txt" for the current local
// time. The two texts come from outside: every character other than letters, digits, '.', ':',
// '-' and '_' is replaced by '_', so they can neither add a directory nor climb out of one.
std::string GenTraceFilePath(std::string_view ip, std::string_view terminal_id);
// The same for a given moment (tests).
std::string GenTraceFilePathAt(std::chrono::system_clock::time_point t, std::string_view ip,
                               std::string_view terminal_id);

}  // namespace orvane::common::lib::trace
