/*
 * Runs `BufferedWriter` over a recording writer and checks the three ways buffered text leaves it:
 * a full buffer, the interval, and an explicit flush or destruction. The tests tell these apart by
 * the interval they choose, 10 seconds where the timer should stay out of the way and 20
 * milliseconds where it should fire.
 */
#include "orvane/common/lib/logger/buffered.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace orvane::common::lib::logger {
namespace {

using namespace std::chrono_literals;

// Records every hand-over.
class Recorder : public Writer {
 public:
  bool Write(std::string_view d) override {
    std::lock_guard l(mu);
    writes.emplace_back(d);
    return ok;
  }
  std::string Text() {
    std::lock_guard l(mu);
    std::string all;
    for (const auto& w : writes) all += w;
    return all;
  }
  std::size_t Writes() {
    std::lock_guard l(mu);
    return writes.size();
  }
  std::mutex mu;
  std::vector<std::string> writes;
  bool ok = true;
};

std::string Line(int i) { return "line " + std::to_string(i) + "\n"; }

TEST(LoggerBuffered, SameTextInOrderWithFewWrites) {
  auto rec = std::make_shared<Recorder>();
  std::string want;
  {
    BufferedWriter w(rec, 10s, 4096);
    // The lines add up to 8890 bytes (10 of 7, 90 of 8, 900 of 9), so the 4096-byte limit is
    // reached twice and the remainder waits for the destructor.
    for (int i = 0; i < 1000; ++i) {
      want += Line(i);
      ASSERT_TRUE(w.Write(Line(i)));
    }
    // Only full buffers went out so far.
    EXPECT_LT(rec->Writes(), 10u);
    EXPECT_GT(rec->Writes(), 0u);
    EXPECT_EQ(rec->Text(), want.substr(0, rec->Text().size()));
  }  // destruction flushes the rest
  EXPECT_EQ(rec->Text(), want);
}

TEST(LoggerBuffered, ALineGoesOutWithinTheIntervalAndOnFlush) {
  auto rec = std::make_shared<Recorder>();
  BufferedWriter w(rec, 20ms);
  w.Write(Line(1));
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (rec->Text().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(rec->Text(), Line(1));
  // Lines from several threads stay whole.
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&w, t] {
      for (int i = 0; i < 200; ++i) w.Write(Line(t * 1000 + i));
    });
  }
  for (auto& t : ts) t.join();
  // Flush also waits for a hand-over the flusher has under way, so the text read next is complete.
  w.Flush();
  const std::string text = rec->Text();
  std::size_t lines = 0;
  for (char c : text) lines += c == '\n';
  // 4 threads times 200 lines, plus the first line.
  EXPECT_EQ(lines, 801u);
  EXPECT_NE(text.find(Line(3199)), std::string::npos);
}

TEST(LoggerBuffered, AFailedHandOverIsReported) {
  auto rec = std::make_shared<Recorder>();
  // Set before the writer starts its thread, because this assignment takes no lock.
  rec->ok = false;
  BufferedWriter w(rec, 10s);
  EXPECT_TRUE(w.Write(Line(1)));
  w.Flush();
  // The first write was only buffered and returned true; the failed flush shows up on the next
  // one.
  EXPECT_FALSE(w.Write(Line(2)));
}

}  // namespace
}  // namespace orvane::common::lib::logger
