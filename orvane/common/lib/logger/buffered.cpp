#include "orvane/common/lib/logger/buffered.h"

#include <pthread.h>
#include <signal.h>

namespace orvane::common::lib::logger {

BufferedWriter::BufferedWriter(std::shared_ptr<Writer> out, std::chrono::milliseconds interval, std::size_t max_bytes)
    : out_(std::move(out)), interval_(interval), max_bytes_(max_bytes) {
  // Signals are for the process's own threads: the flusher is born with all of them blocked
  // (so none reaches it even before it runs).
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  flusher_ = std::thread([this] { Run(); });
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

BufferedWriter::~BufferedWriter() {
  {
    std::lock_guard l(mu_);
    stop_ = true;
  }
  wake_.notify_one();
  flusher_.join();
  Flush();
}

bool BufferedWriter::Write(std::string_view data) {
  bool full = false, first = false;
  {
    std::lock_guard l(mu_);
    if (failed_) return false;
    first = buf_.empty();
    buf_.append(data);
    full = buf_.size() >= max_bytes_;
  }
  if (full) {
    Flush();
  } else if (first) {
    wake_.notify_one();  // the flusher times the interval from the first buffered line
  }
  return true;
}

void BufferedWriter::Flush() {
  std::lock_guard order(out_mu_);
  std::string out;
  {
    std::lock_guard l(mu_);
    out.swap(buf_);
  }
  if (out.empty()) return;
  if (!out_->Write(out)) {
    std::lock_guard l(mu_);
    failed_ = true;
  }
}

void BufferedWriter::Run() {
  std::unique_lock l(mu_);
  while (!stop_) {
    wake_.wait(l, [this] { return stop_ || !buf_.empty(); });
    if (stop_) break;
    // Something is buffered: it goes out within the interval.
    wake_.wait_for(l, interval_, [this] { return stop_; });
    l.unlock();
    Flush();
    l.lock();
  }
}

void FlushOnTermination(std::shared_ptr<BufferedWriter> w) {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, sig);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([w = std::move(w), set] {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) return;
    w->Flush();
    // Ends the process by the signal, as it would have ended without this thread.
    ::signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    ::raise(sig);
  }).detach();
}

}  // namespace orvane::common::lib::logger
