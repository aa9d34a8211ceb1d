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
                               std::string_view terminal_id) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &tm);
  const std::string name = format::Sprintf("%v.%03v-%v-%v-error.txt", std::string_view(stamp),
                                           ms < 0 ? ms + 1000 : ms, SafeElement(ip), SafeElement(terminal_id));
  return format::Sprintf("%v/%02v/%02v/%02v/%02v/%v", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                         tm.tm_min, name);
}

std::string GenTraceFilePath(std::string_view ip, std::string_view terminal_id) {
  return GenTraceFilePathAt(std::chrono::system_clock::now(), ip, terminal_id);
}

}  // namespace orvane::common::lib::trace
