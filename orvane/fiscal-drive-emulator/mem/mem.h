// The simulated memory budgets of the emulated card: one NVM budget and one RAM budget per
// process. Every array the applet takes is charged to one of them; a budget only counts bytes
// (the arrays are ordinary zero-filled arrays) and is never refilled, except NVM bytes given
// back with `Free`.
//
// Shortage is logged at error level and raised as the text failure "No free memory left"
// (javacard/lang), leaving the budget unchanged; `NewSafe` returns an empty array instead.
//
// Thread safety: none. The card runs one command at a time on one task; `Reset` (the device
// start-up) must not race with card code.
#pragma once

#include <cstdint>

#include "orvane/fiscal-drive-emulator/javacard/lang/lang.h"

namespace orvane::fiscal_drive_emulator::mem {

using javacard::lang::Bytes;

// The NVM budget: total bytes and bytes still free.
class NonVolatileMemory {
 public:
  explicit NonVolatileMemory(std::int32_t total_size = 0) : totalSize_(total_size), size_(total_size) {}

  // A zero-filled array of n bytes charged to the budget. When fewer than n bytes are free:
  // logs "requested %v bytes but available %v bytes of NVM" and raises "No free memory left".
  // A negative n is refused with a failure before the budget is touched.
  Bytes New(std::int16_t n);
  // As New, but on shortage returns an empty array (after the same log line) and raises nothing.
  Bytes NewSafe(std::int16_t n);
  // Charges the length of an array made elsewhere exactly like New and returns the array.
  Bytes New_(Bytes array);
  // Gives n bytes back. More than was taken: logs "released %v bytes but only %v bytes can be
  // freed of NVM" and raises "Overfree memory", leaving the budget unchanged.
  void Free(std::int16_t n);
  // Free bytes, capped at 32767.
  std::int16_t AvailableMemory() const;

  std::int32_t TotalSize() const { return totalSize_; }
  std::int32_t Size() const { return size_; }

 private:
  bool Charge(std::int32_t n);  // false (after the log line) on shortage

  std::int32_t totalSize_;
  std::int32_t size_;
};

// The RAM budget: bytes still free. RAM is never given back.
class RandomAccessMemory {
 public:
  explicit RandomAccessMemory(std::int16_t size = 0) : size_(size) {}

  // A zero-filled array of n bytes. When size - n, taken in 16 bits, is negative: logs "RAM
  // requested %v bytes but available %v bytes of RAM" and raises "No free memory left".
  Bytes New(std::int16_t n);
  std::int16_t AvailableMemory() const { return size_; }

 private:
  std::int16_t size_;
};

// The process-wide budgets.
NonVolatileMemory& NVM();
RandomAccessMemory& RAM();
// Replaces both budgets with full ones of the given sizes (device start-up; tests).
void Reset(std::int32_t nvm_size, std::int16_t ram_size);

}  // namespace orvane::fiscal_drive_emulator::mem
