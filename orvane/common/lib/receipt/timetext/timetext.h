// Text forms of the receipt and report times, in the process's local zone.
//
//   DateTime  "2024-05-13 15:31:01"             (tables, Z-report info lines)
//   Long      "2024-05-13 15:31:01 +0500 +05"   (messages and info lines: the numeric zone
//                                               offset, then the zone's abbreviation)
//
// The times are whole seconds, so no fraction is ever shown.
// Thread safety: pure functions; they read the process's TZ setting.
#pragma once

#include <chrono>
#include <string>

namespace orvane::common::lib::receipt::timetext {

std::string DateTime(std::chrono::sys_seconds t);
std::string Long(std::chrono::sys_seconds t);

}  // namespace orvane::common::lib::receipt::timetext
