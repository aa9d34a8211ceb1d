#include "orvane/common/lib/receipt/timetext/timetext.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace orvane::common::lib::receipt::timetext {
namespace {

std::tm Local(std::chrono::sys_seconds t) {
  const std::time_t secs = static_cast<std::time_t>(t.time_since_epoch().count());
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm;
}

void AppendDateTime(std::string& out, const std::tm& tm) {
  char buf[64];
  const int n = std::snprintf(buf, sizeof buf, "%04lld-%02d-%02d %02d:%02d:%02d",
                              static_cast<long long>(tm.tm_year) + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                              tm.tm_min, tm.tm_sec);
  out.append(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}

}  // namespace

std::string DateTime(std::chrono::sys_seconds t) {
  std::string out;
  AppendDateTime(out, Local(t));
  return out;
}

std::string Long(std::chrono::sys_seconds t) {
  const std::tm tm = Local(t);
  std::string out;
  AppendDateTime(out, tm);
  const long off = tm.tm_gmtoff;
  const long a = std::labs(off);
  char buf[32];
  const int n = std::snprintf(buf, sizeof buf, " %c%02ld%02ld ", off < 0 ? '-' : '+', a / 3600, (a / 60) % 60);
  out.append(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
  out += tm.tm_zone != nullptr ? tm.tm_zone : "";
  return out;
}

}  // namespace orvane::common::lib::receipt::timetext
