#pragma once
// Pins the process's local time zone for the life of a scope.
//
// Tests that format or parse local times set TZ while they run and put the process's own value
// back afterwards, so tests that share one binary never see each other's zone. The zone is
// process-wide state: a PinnedZone belongs to one test at a time, on the test's thread.

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace orvane::common::lib::testenv {

class PinnedZone {
 public:
  // Remembers the current TZ without changing it; Set changes it later.
  PinnedZone() {
    if (const char* old = std::getenv("TZ")) saved_ = old;
  }
  // Remembers the current TZ and sets `tz` (a zone name or POSIX text: "UTC0", "<+05>-5").
  explicit PinnedZone(const char* tz) : PinnedZone() { Set(tz); }
  ~PinnedZone() {
    if (saved_) ::setenv("TZ", saved_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }
  PinnedZone(const PinnedZone&) = delete;
  PinnedZone& operator=(const PinnedZone&) = delete;

  void Set(const char* tz) {
    ::setenv("TZ", tz, 1);
    ::tzset();
  }

 private:
  std::optional<std::string> saved_;
};

}  // namespace orvane::common::lib::testenv
