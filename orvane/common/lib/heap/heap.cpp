/*
 * Sets malloc's process-wide parameters once, then runs a thread that compares successive
 * resident-memory samples and trims the heap once growth levels off. The destructor wakes and
 * joins that thread.
 */
#include "orvane/common/lib/heap/heap.h"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace orvane::common::lib::heap {

namespace {

constexpr int kThreshold = 128 << 10;
constexpr long kGrowth = 1 << 20;

// The process's resident memory in bytes (/proc/self/statm), or -1.
long ResidentBytes() {
  const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char buf[128];
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return -1;
  buf[n] = 0;
  char* end = nullptr;
  // Parsed only to move `end` past the first field, so the next call reads the resident page
  // count.
  std::strtol(buf, &end, 10);  // the size of the address space
  const long pages = std::strtol(end, nullptr, 10);
  return pages * ::sysconf(_SC_PAGESIZE);
}

// Setting the thresholds explicitly also turns off glibc's dynamic adjustment of them.
void Configure() {
  ::mallopt(M_MMAP_THRESHOLD, kThreshold);
  ::mallopt(M_TRIM_THRESHOLD, kThreshold);
  ::mallopt(M_ARENA_MAX, static_cast<int>(std::max(2u, std::thread::hardware_concurrency())));
}

}  // namespace

Releaser::Releaser(std::chrono::milliseconds interval) {
  static std::once_flag once;
  std::call_once(once, Configure);
  thread_ = std::thread([this, interval] { Run(interval); });
}

Releaser::~Releaser() {
  {
    // Without the lock, the notification could fall between Run's check of stop_ and its wait,
    // delaying the exit by an interval.
    std::lock_guard<std::mutex> l(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void Releaser::Run(std::chrono::milliseconds interval) {
  long trimmed = ResidentBytes();  // the level after the last trim
  long last = trimmed;
  int flat = 0;  // samples in a row that did not grow
  bool grew = false;
  std::unique_lock<std::mutex> l(mu_);
  while (!cv_.wait_for(l, interval, [this] { return stop_; })) {
    const long now = ResidentBytes();
    // Stays set through later dips. From a 10 MiB level, samples of 12, 12, 12 MiB trim at the
    // third.
    grew |= now >= trimmed + kGrowth;
    flat = now <= last ? flat + 1 : 0;
    last = now;
    if (grew && flat >= 2) {
      ::malloc_trim(0);
      trimmed = last = ResidentBytes();
      grew = false;
      flat = 0;
    }
  }
}

}  // namespace orvane::common::lib::heap
