/*
 * Builds the path of an error trace file from a moment, two outside texts and a sequence number.
 * GenTraceFilePath takes the moment and its number from one process-wide TracePathSequence and
 * passes both to GenTraceFilePathAt, which only formats. Uniqueness rests on the two staying
 * paired: numbering one moment and formatting another could repeat a path.
 */
#include "orvane/common/lib/trace/trace.h"

#include <ctime>

#include "orvane/common/lib/format/format.h"

namespace orvane::common::lib::trace {
namespace {

std::string SafeElement(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == ':' || c == '-' || c == '_';
    if (!ok) c = '_';
  }
  return out;
}

}  // namespace

std::string GenTraceFilePathAt(std::chrono::system_clock::time_point t, std::string_view ip,
                               std::string_view terminal_id, std::uint64_t seq) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &tm);
  std::string millis = format::Sprintf("%03v", ms < 0 ? ms + 1000 : ms);
  // The number joins the milliseconds ahead of the first '-', so 42 ms with seq 1 gives "042.1",
  // while seq 0 leaves "042".
  if (seq > 0) millis += format::Sprintf(".%v", seq);
  const std::string name = format::Sprintf("%v.%v-%v-%v-error.txt", std::string_view(stamp), millis, SafeElement(ip),
                                           SafeElement(terminal_id));
  return format::Sprintf("%v/%02v/%02v/%02v/%02v/%v", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                         tm.tm_min, name);
}

std::uint64_t TracePathSequence::Next(std::chrono::system_clock::time_point t) {
  std::lock_guard<std::mutex> l(mu_);
  return NextLocked(t);
}

std::pair<std::chrono::system_clock::time_point, std::uint64_t> TracePathSequence::Now() {
  std::lock_guard<std::mutex> l(mu_);
  const auto t = std::chrono::system_clock::now();
  return {t, NextLocked(t)};
}

std::uint64_t TracePathSequence::NextLocked(std::chrono::system_clock::time_point t) {
  const std::int64_t ms = std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
  // Plain calls count too, which keeps calls_ ahead of seq_: calls at milliseconds 5, 5, 5, 4
  // yield 0, 1, 2, 4.
  ++calls_;
  // last_ms_ starts at 0, so without seen_ a first call at or before the epoch would pass for a
  // repeat or a step back.
  if (!seen_ || ms > last_ms_) {
    seen_ = true;
    last_ms_ = ms;
    seq_ = 0;
    return 0;
  }
  if (ms == last_ms_) return ++seq_;
  // A millisecond left behind (the clock stepped back): the count of all calls so far, above
  // every number handed out before, which never recurs.
  return calls_;
}

std::string GenTraceFilePath(std::string_view ip, std::string_view terminal_id) {
  static TracePathSequence sequence;
  const auto [now, seq] = sequence.Now();
  return GenTraceFilePathAt(now, ip, terminal_id, seq);
}

}  // namespace orvane::common::lib::trace
