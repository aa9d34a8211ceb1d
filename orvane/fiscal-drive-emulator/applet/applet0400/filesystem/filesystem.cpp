/*
 * Hands out NVM blocks by slot index and moves them between the two tables without allocating
 * again. The New calls all go through Slot(), which reuses the block a slot holds or asks
 * Allocate() for one. Borrowing and returning check the slots first, then wipe the block and hand
 * it to Place(), which parks a displaced block in retired_.
 */
#include "orvane/fiscal-drive-emulator/applet/applet0400/filesystem/filesystem.h"

#include "orvane/fiscal-drive-emulator/mem/mem.h"

namespace orvane::fiscal_drive_emulator::applet::applet0400::filesystem {

using javacard::lang::CheckIndex;
using javacard::lang::Raisef;

namespace {

std::unique_ptr<Bytes> Allocate() {
  // With 150 bytes free the try is made and NewSafe comes back empty; with 100 it is not made at
  // all.
  if (mem::NVM().AvailableMemory() < FileSystem::MIN_FREE_TO_TRY) return nullptr;
  Bytes b = mem::NVM().NewSafe(FileSystem::BLOCK_SIZE);
  if (b.empty()) return nullptr;
  return std::make_unique<Bytes>(std::move(b));
}

void Wipe(Bytes& b) { std::fill(b.begin(), b.end(), 0); }

// Returns the slot itself, not the block, so a caller can move the pointer out and thereby leave
// the slot empty.
std::unique_ptr<Bytes>& Held(std::vector<std::unique_ptr<Bytes>>& table, std::int16_t index, const char* kind) {
  CheckIndex(table.size(), index);
  if (!table[index]) Raisef("%s slot %d holds no block", kind, index);
  return table[index];
}

}  // namespace

FileSystem::FileSystem(std::int16_t xreports, std::int16_t receipts)
    : xreports_(static_cast<std::size_t>(std::max<std::int16_t>(xreports, 0))),
      receipts_(static_cast<std::size_t>(std::max<std::int16_t>(receipts, 0))) {}

void FileSystem::Place(std::unique_ptr<Bytes>& slot, std::unique_ptr<Bytes> block) {
  if (slot) retired_.push_back(std::move(slot));
  slot = std::move(block);
}

Block FileSystem::Slot(std::vector<std::unique_ptr<Bytes>>& table, std::int16_t index, bool clear) {
  CheckIndex(table.size(), index);
  auto& slot = table[index];
  if (slot) {
    if (clear) Wipe(*slot);
    return *slot;
  }
  slot = Allocate();
  return slot ? Block(*slot) : Block();
}

Block FileSystem::NewXReport(std::int16_t index) { return NewXReport_(index, true); }

Block FileSystem::NewXReport_(std::int16_t index, bool clear) { return Slot(xreports_, index, clear); }

Block FileSystem::NewReceipt(std::int16_t index) { return Slot(receipts_, index, true); }

Block FileSystem::BorrowFromReceiptToXReport(std::int16_t receiptIndex, std::int16_t xreportIndex) {
  // The target index is checked before the receipt block is wiped, so a bad index raises with
  // nothing changed.
  CheckIndex(xreports_.size(), xreportIndex);
  auto& from = Held(receipts_, receiptIndex, "receipt");
  Wipe(*from);
  Place(xreports_[xreportIndex], std::move(from));
  return *xreports_[xreportIndex];
}

bool FileSystem::ReturnBackFromXReportToReceipt(std::int16_t xreportIndex, std::int16_t receiptIndex) {
  // An index too large is answered with false, while a negative one passes this test and raises in
  // CheckIndex.
  if (receiptIndex >= ReceiptSlots()) return false;
  CheckIndex(receipts_.size(), receiptIndex);
  auto& from = Held(xreports_, xreportIndex, "x-report");
  Wipe(*from);
  Place(receipts_[receiptIndex], std::move(from));
  return true;
}

Block FileSystem::XReportSlot(std::int16_t index) const {
  CheckIndex(xreports_.size(), index);
  return xreports_[index] ? Block(*xreports_[index]) : Block();
}

Block FileSystem::ReceiptSlot(std::int16_t index) const {
  CheckIndex(receipts_.size(), index);
  return receipts_[index] ? Block(*receipts_[index]) : Block();
}

}  // namespace orvane::fiscal_drive_emulator::applet::applet0400::filesystem
