// The slot store of the emulated fiscal memory: a table of X-report slots and a table of
// receipt slots. A slot is empty or holds one block of non-volatile memory of exactly
// BLOCK_SIZE bytes (the larger of the X-report record and the padded receipt record), so blocks
// are interchangeable between the tables.
//
// Blocks are taken from the NVM budget (mem) only when a slot is first needed and are never
// given back to it; when the budget is exhausted the fiscal memory may lend a receipt block to
// the X-report table (`BorrowFromReceiptToXReport`) and get it back on compaction
// (`ReturnBackFromXReportToReceipt`). Allocation is tried only while at least 128 bytes are
// free; a try with fewer than BLOCK_SIZE bytes free logs the shortage and yields nothing.
//
// Ownership: the file system owns the blocks; views (records) only point into them. A block
// keeps its address for the life of the file system, whichever table holds it, so views stay
// valid across borrowing and returning. Block results are spans into the block; an empty span
// means "no block".
//
// An index outside its table, and borrowing or returning from a slot without a block, raise a
// range failure (javacard/lang).
//
// Thread safety: none; one card command at a time.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "orvane/fiscal-drive-emulator/applet/applet0400/records/records.h"

namespace orvane::fiscal_drive_emulator::applet::applet0400::filesystem {

using javacard::lang::Bytes;
using Block = std::span<std::uint8_t>;

class FileSystem {
 public:
  static constexpr std::int16_t XREPORT_SLOTS = 32;
  static constexpr std::int16_t RECEIPT_SLOTS = 256;
  static constexpr std::int16_t BLOCK_SIZE = std::max(records::XReport::SIZE, records::Receipt::PADDED_SIZE);
  // Below this many free NVM bytes no allocation is tried.
  static constexpr std::int16_t MIN_FREE_TO_TRY = 128;

  // Both tables empty.
  explicit FileSystem(std::int16_t xreports = XREPORT_SLOTS, std::int16_t receipts = RECEIPT_SLOTS);

  // NewXReport_(index, true).
  Block NewXReport(std::int16_t index);
  // The block of X-report slot index: zeroed when `clear` is set, else untouched; an empty slot
  // gets a fresh block; empty result (slot stays empty) when no block can be had.
  Block NewXReport_(std::int16_t index, bool clear);
  // The block of receipt slot index, always zeroed; an empty slot is allocated as above.
  Block NewReceipt(std::int16_t index);
  // Zeroes the block of receipt slot receiptIndex, empties that slot and puts the block into
  // X-report slot xreportIndex (whatever that slot referred to is replaced); returns the block.
  Block BorrowFromReceiptToXReport(std::int16_t receiptIndex, std::int16_t xreportIndex);
  // False, nothing changed, when receiptIndex is beyond the receipt table; otherwise zeroes the
  // block of X-report slot xreportIndex, empties that slot, puts the block into receipt slot
  // receiptIndex and returns true.
  bool ReturnBackFromXReportToReceipt(std::int16_t xreportIndex, std::int16_t receiptIndex);

  // The block a slot holds, empty for an empty slot; nothing is allocated.
  Block XReportSlot(std::int16_t index) const;
  Block ReceiptSlot(std::int16_t index) const;
  std::int16_t XReportSlots() const { return static_cast<std::int16_t>(xreports_.size()); }
  std::int16_t ReceiptSlots() const { return static_cast<std::int16_t>(receipts_.size()); }


 private:
  std::vector<std::unique_ptr<Bytes>> xreports_;  // the X-report table
  std::vector<std::unique_ptr<Bytes>> receipts_;  // the receipt table
  std::vector<std::unique_ptr<Bytes>> retired_;   // blocks replaced in a slot, kept alive

  // Puts `block` into `slot`; a block the slot held is kept alive (views may still point into
  // it and its bytes stay charged), never freed.
  void Place(std::unique_ptr<Bytes>& slot, std::unique_ptr<Bytes> block);
  Block Slot(std::vector<std::unique_ptr<Bytes>>& table, std::int16_t index, bool clear);
};

}  // namespace orvane::fiscal_drive_emulator::applet::applet0400::filesystem
