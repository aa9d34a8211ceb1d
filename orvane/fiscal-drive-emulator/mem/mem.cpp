/*
 * Keeps the emulated card's two memory budgets as byte counters. An allocation first lowers its
 * counter and then returns an ordinary zero-filled vector, so destroying an array gives nothing
 * back; for NVM, Free must be called. Both budgets are process-wide objects that NVM and RAM hand
 * out by reference.
 */
#include "orvane/fiscal-drive-emulator/mem/mem.h"

#include "orvane/common/lib/logger/logger.h"

namespace orvane::fiscal_drive_emulator::mem {

namespace logger = ::orvane::common::lib::logger;
using javacard::lang::kNoFreeMemoryLeft;
using javacard::lang::kOverfreeMemory;
using javacard::lang::Raise;
using javacard::lang::Raisef;

namespace {

NonVolatileMemory& NVMInstance() {
  // Created on first use and never replaced, so references to it stay valid.
  static NonVolatileMemory nvm;
  return nvm;
}
RandomAccessMemory& RAMInstance() {
  static RandomAccessMemory ram;
  return ram;
}

void CheckNotNegative(int n) {
  if (n < 0) Raisef("negative array size %d", n);
}

}  // namespace

bool NonVolatileMemory::Charge(std::int32_t n) {
  // A request for exactly the remaining bytes succeeds and leaves 0; a refused one changes
  // nothing.
  if (size_ - n < 0) {
    logger::Errorf("requested %v bytes but available %v bytes of NVM", n, size_);
    return false;
  }
  size_ -= n;
  return true;
}

Bytes NonVolatileMemory::New(std::int16_t n) {
  CheckNotNegative(n);
  if (!Charge(n)) Raise(kNoFreeMemoryLeft);
  return Bytes(static_cast<std::size_t>(n));
}

Bytes NonVolatileMemory::NewSafe(std::int16_t n) {
  CheckNotNegative(n);
  // The same charge as New, but a full budget gives an empty array instead of a raise.
  if (!Charge(n)) return {};
  return Bytes(static_cast<std::size_t>(n));
}

Bytes NonVolatileMemory::New_(Bytes array) {
  const auto n = static_cast<std::int16_t>(array.size());
  CheckNotNegative(n);
  if (!Charge(n)) Raise(kNoFreeMemoryLeft);
  return array;
}

void NonVolatileMemory::Free(std::int16_t n) {
  // With a total of 1000 and 900 available, freeing 100 is accepted and 101 raises.
  if (totalSize_ < size_ + n) {
    logger::Errorf("released %v bytes but only %v bytes can be freed of NVM", n, totalSize_ - size_);
    Raise(kOverfreeMemory);
  }
  size_ += n;
}

std::int16_t NonVolatileMemory::AvailableMemory() const {
  // Capped because the result has 16 bits: 40000 would otherwise come out as -25536.
  return static_cast<std::int16_t>(size_ > 32767 ? 32767 : size_);
}

Bytes RandomAccessMemory::New(std::int16_t n) {
  CheckNotNegative(n);
  if (static_cast<std::int16_t>(size_ - n) < 0) {
    logger::Errorf("RAM requested %v bytes but available %v bytes of RAM", n, size_);
    Raise(kNoFreeMemoryLeft);
  }
  size_ = static_cast<std::int16_t>(size_ - n);
  return Bytes(static_cast<std::size_t>(n));
}

NonVolatileMemory& NVM() { return NVMInstance(); }
RandomAccessMemory& RAM() { return RAMInstance(); }

void Reset(std::int32_t nvm_size, std::int16_t ram_size) {
  // Assigns into the existing object, so references obtained earlier see the new budget.
  NVMInstance() = NonVolatileMemory(nvm_size);
  RAMInstance() = RandomAccessMemory(ram_size);
}

}  // namespace orvane::fiscal_drive_emulator::mem
