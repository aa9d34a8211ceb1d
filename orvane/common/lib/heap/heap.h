// The C library's allocator (glibc malloc) of a long-running service, set so that the memory a
// load frees goes back to the system within seconds of the load's end.
//
// glibc's defaults keep it. A block of 128 KiB or more is mapped alone, but freeing one raises
// that threshold to the block's size (up to 32 MiB): after a few large requests, buffers of
// megabytes come from the heap and stay there. Every thread that meets a busy arena makes
// another, up to eight per CPU, and each arena keeps the free top its last threads left and the
// free pages between its blocks, which only malloc_trim hands back.
//
// A `Releaser` fixes both the mapping threshold and the heap's trim threshold at 128 KiB,
// bounds the arenas at one per CPU (at least two), and runs one thread that samples the
// process's resident memory every `interval`: once it has grown by 1 MiB or more over its level
// after the last trim and has then not grown for two samples, malloc_trim(0) returns the free
// pages of every arena. So a trim follows each load, once, and none runs while memory grows.
//
// The settings hold for the whole process from the first Releaser on, and stay after it: make it
// before the program starts its threads (the arena bound counts when a second arena is made).
// Under a sanitizer's allocator they do nothing.
//
// Thread safety: make and destroy a Releaser on one thread; the destructor stops its thread and
// joins it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace orvane::common::lib::heap {

class Releaser {
 public:
  explicit Releaser(std::chrono::milliseconds interval = std::chrono::seconds(1));
  Releaser(const Releaser&) = delete;
  Releaser& operator=(const Releaser&) = delete;
  ~Releaser();

 private:
  void Run(std::chrono::milliseconds interval);

  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;  // under mu_
  std::thread thread_;
};

}  // namespace orvane::common::lib::heap
