// Relative paths of the error trace files written by the operator-side processors.
//
// A path names one error report, and the drive's failure acknowledgement names that path, so no
// two calls in one process get the same path: the first path made within a millisecond has the
// plain form below, every further one of that millisecond gets a sequence number after the
// milliseconds, "YYYYMMDDhhmmss.mmm.<n>-<ip>-<terminal id>-error.txt", n counting from 1.
// Should the clock step back, a path of a millisecond already left behind gets a number above
// every one handed out before. (Another process, or this one after a restart, may still make a
// path that exists: the error collector never replaces a stored report.)
//
// Thread safety: every function may be called from any thread at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace orvane::common::lib::trace {

// "YYYY/MM/DD/hh/mm/YYYYMMDDhhmmss.mmm-<ip>-<terminal id>-error.txt" for the current local
// time, unique within the process (see above). The two texts come from outside: every
// character other than letters, digits, '.', ':', '-' and '_' is replaced by '_', so they can
// neither add a directory nor climb out of one.
std::string GenTraceFilePath(std::string_view ip, std::string_view terminal_id);

// The plain form for a given moment; with `seq` > 0 the form with that sequence number.
std::string GenTraceFilePathAt(std::chrono::system_clock::time_point t, std::string_view ip,
                               std::string_view terminal_id, std::uint64_t seq = 0);

// Hands out the sequence numbers of one process's paths (GenTraceFilePath uses one for the
// process; tests make their own).
class TracePathSequence {
 public:
  // 0 for the first call within a millisecond later than every one seen before; 1, 2, ... for
  // the further calls within that millisecond; for a millisecond earlier than the latest seen,
  // the number of calls so far (above every number handed out before).
  std::uint64_t Next(std::chrono::system_clock::time_point t);
  // The current time and its number, read together under the lock, so that a thread never
  // numbers a millisecond another thread has already left behind.
  std::pair<std::chrono::system_clock::time_point, std::uint64_t> Now();

 private:
  std::uint64_t NextLocked(std::chrono::system_clock::time_point t);  // mu_ held

  std::mutex mu_;
  bool seen_ = false;
  std::int64_t last_ms_ = 0;  // the latest millisecond seen
  std::uint64_t seq_ = 0;     // the number handed out last within last_ms_
  std::uint64_t calls_ = 0;   // calls of Next so far
};

}  // namespace orvane::common::lib::trace
