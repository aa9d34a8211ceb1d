// A log output that hands lines to another writer in batches, for processes that log a line
// per exchange and should not pay a system call for each (the drive emulator's APDU lines).
//
// Lines keep their text and order. What is written goes out when the buffer holds `max_bytes`,
// at the latest `interval` after it was written (a flusher thread of the writer's own), on
// `Flush`, and when the writer is destroyed. Lines still buffered when the process is killed
// are lost, at most one interval's worth: a process that ends by a signal flushes first (see
// FlushOnTermination).
//
// Thread safety: Write and Flush may be called from any thread; the logger already serialises
// its own calls. `out` is only written from one thread at a time. The flusher thread blocks
// every signal.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "orvane/common/lib/logger/logger.h"

namespace orvane::common::lib::logger {

class BufferedWriter : public Writer {
 public:
  explicit BufferedWriter(std::shared_ptr<Writer> out,
                          std::chrono::milliseconds interval = std::chrono::milliseconds(100),
                          std::size_t max_bytes = 64 * 1024);
  ~BufferedWriter() override;
  BufferedWriter(const BufferedWriter&) = delete;
  BufferedWriter& operator=(const BufferedWriter&) = delete;

  // Buffers `data`; false when an earlier hand-over to `out` failed.
  bool Write(std::string_view data) override;
  bool IsTerminal() const override { return out_->IsTerminal(); }
  int Fd() const override { return out_->Fd(); }
  // Hands everything buffered to `out` now.
  void Flush();

 private:
  void Run();

  const std::shared_ptr<Writer> out_;
  const std::chrono::milliseconds interval_;
  const std::size_t max_bytes_;
  std::mutex mu_;  // guards buf_, stop_, failed_
  std::condition_variable wake_;
  std::string buf_;
  bool stop_ = false;
  bool failed_ = false;
  std::mutex out_mu_;  // one hand-over at a time, in order
  std::thread flusher_;
};

// Makes SIGTERM, SIGINT and SIGHUP first flush `w`, then end the process by the signal as
// before. Call it on the main thread before threads other than flushers start (they inherit
// the blocked signals; one thread of its own waits for them). The writer is kept alive for
// that.
void FlushOnTermination(std::shared_ptr<BufferedWriter> w);

}  // namespace orvane::common::lib::logger
