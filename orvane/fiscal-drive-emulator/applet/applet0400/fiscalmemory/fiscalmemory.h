// The fiscal memory of the emulated drive: its persistent fiscal state and the rules that change
// it. It opens and closes Z-reports, registers receipts (numbering, signing, adding them to the
// Z-report totals and the lifetime accumulators, storing them in a receipt slot), takes the
// operator's acknowledgements of receipts and Z-reports, applies the operator's settings, and
// enforces the time rules that tie the drive to its operator:
//
//   past test    an operation dated at or before LAST_OPERATION_TIME is refused (9030);
//   age test     while FIRST_UNACKNOWLEDGED_RECEIPT_TIME is set, a receipt or an opening more
//                than `unacknowledgedReceiptStoreHoursLimit` hour steps after it is refused
//                (9031); closing has no age test;
//   future test  an operation more than `futureTimeHoursLimit` hour steps after
//                LAST_OPERATION_TIME is refused (9091).
//
// Hours are whole-hour steps of the calendar, minutes and seconds ignored (datetime): with the
// limits 2 and 4, a receipt at 13:00 is refused when the oldest unacknowledged receipt is from
// 10:59, and an operation at 14:00 when the last one was at 09:59.
//
// State. The records live in the slots of the file system (filesystem, records). The X-report in
// slot `XReportIndex` is the live state: its F-report part holds the running counters and
// accumulators, its Z-report part the current Z-report. Older X-report slots keep earlier
// Z-reports with the F-report part as it stood when each was left. Receipt slots hold receipts;
// an acknowledged receipt's slot is reused, oldest first, and new receipt slots are allocated
// only while every allocated one holds an unacknowledged receipt. When NVM runs out an opening
// borrows the block of the highest receipt slot (never the last one, never while receipts wait
// for acknowledgement); a compaction (`Shrink`) moves the live record to slot 0 and returns
// borrowed blocks.
//
// Working copy. Every operation that changes the live record copies it into the caller's RAM
// area (192 bytes from the offset; `RegisterReceipt` also uses the 32 bytes behind it for the
// refund check, so the area needs AREA_SIZE bytes from the offset), changes the copy and writes
// it back over the slot only when it succeeds: a refused operation leaves every X-report slot as
// it was (the copy and the caller's receipt view may hold partial changes, which nobody writes
// back).
//
// Results. Operations return a status word (sw): SW_NO_ERROR for success, the refusal
// otherwise; the commands raise anything else unchanged. A missing current X-report slot or a
// view range that does not fit raises the range failures of javacard/lang (6F 00 at the card).
// A slot that holds no block (after a compaction returned it, or an index beyond the tables)
// holds no record: lookups and searches treat it as no match.
//
// Ownership and lifetime: the fiscal memory owns its file system (given to `Init`); the crypto
// object and the three one-element cells (`PosAuthState`, `MaintenanceMode`,
// `FastSearchStartIndex`, shared with the applet) belong to the caller and must outlive it. The
// caller's area and receipt view are used only during the call, but the views left pointing
// into them (`RamXReport`, the work values) must not be read after the area is gone.
//
// Thread safety: none; the card runs one command at a time on one task.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "orvane/common/lib/applet/applet0400/sw/sw.h"
#include "orvane/fiscal-drive-emulator/applet/applet0400/bufferable/bufferable.h"
#include "orvane/fiscal-drive-emulator/applet/applet0400/crypto/crypto.h"
#include "orvane/fiscal-drive-emulator/applet/applet0400/filesystem/filesystem.h"
#include "orvane/fiscal-drive-emulator/applet/applet0400/records/records.h"

namespace orvane::fiscal_drive_emulator::applet::applet0400 {
// The applet's status words, those its client names.
namespace sw = ::orvane::common::lib::applet::applet0400::sw;
}  // namespace orvane::fiscal_drive_emulator::applet::applet0400

namespace orvane::fiscal_drive_emulator::applet::applet0400::fiscalmemory {

using bufferable::Bufferable;
using bufferable::Field;
using javacard::lang::Bytes;
using records::Ack;
using records::Receipt;
using records::XReport;
using sw::SW;

// Receipt TYPE and OPERATION values.
inline constexpr std::uint8_t TYPE_PURCHASE = 0;
inline constexpr std::uint8_t TYPE_ADVANCE = 1;
inline constexpr std::uint8_t TYPE_CREDIT = 2;
inline constexpr std::uint8_t OPERATION_SALE = 0;
inline constexpr std::uint8_t OPERATION_REFUND = 1;

// The most sale (and refund) receipts of one Z-report.
inline constexpr std::int16_t MAX_TOTAL_COUNT = 29999;

// The refund check's four 8-byte work values, right behind the working copy.
inline constexpr std::int16_t WORK_VALUE_SIZE = 8;
inline constexpr std::int16_t AREA_SIZE = XReport::SIZE + 4 * WORK_VALUE_SIZE;

class FiscalMemory {
 public:
  static constexpr std::int16_t TERMINAL_ID_SIZE = 8;
  static constexpr std::int16_t SYNC_CHALLENGE_SIZE = 8;
  static constexpr std::int16_t POS_KEY_SIZE = 32;

  // A fiscal memory with its SyncChallenge taken from the NVM budget (a shortage raises "No free
  // memory left"), XReportIndex -1 and its views; nothing else is set until Init.
  static FiscalMemory New();

  // Stores the arguments, sets XReportIndex 0 (X-report slot 0 must hold the live record) and
  // takes the 32-byte PosKey from the NVM budget. PosLockSet stays false. The three cells are
  // one-element arrays shared with the applet.
  void Init(Bytes terminalID, std::unique_ptr<filesystem::FileSystem> fileSystem,
            std::int16_t unacknowledgedReceiptStoreHoursLimit, std::int16_t futureTimeHoursLimit, bool locked,
            crypto::Crypto& crypto, std::span<bool> posAuthState, std::span<bool> maintenanceMode,
            std::span<std::int16_t> fastSearchStartIndex);

  // Fills SyncChallenge with random bytes of the crypto.
  void GenSyncChallange();

  // Points the view at X-report slot XReportIndex, offset 0 (a range failure when there is none).
  void LoadCurrentXReport(XReport& view);
  // -1 when index < 0, index >= ALLOCATED_ZREPORT_COUNT of x, index > XReportIndex, or the slot
  // holds no block; otherwise points target at X-report slot index and returns index.
  std::int16_t LoadXReport(const XReport& x, std::int16_t index, XReport& target);
  // -1 when index lies outside the receipt table or the slot holds no block; otherwise points
  // target at receipt slot index and returns index. Receipt walks use it to skip missing slots.
  std::int16_t LoadReceipt(std::int16_t index, Receipt& target);

  // Opens a Z-report at the packed time in (time, timeField): the first one in the X-report made
  // at start; later ones in a new X-report that carries the F-report part forward with zero
  // totals. Already open: 9000, nothing changes. 9030, 9031, 9091, 90F0 (all 32 X-report slots
  // used), 90FF (no NVM and no receipt block to borrow).
  SW OpenZReport(const Bufferable& time, Field timeField, std::span<std::uint8_t> area, std::int16_t offset);
  // Closes the open Z-report. Never opened or already closed: 9000, nothing changes. 9030, 9091,
  // 9032 (no sale or refund receipt in it).
  SW CloseZReport(const Bufferable& time, Field timeField, std::span<std::uint8_t> area, std::int16_t offset);
  // Registers the receipt the view points at (filled by the command from the POS's total block,
  // the rest zero): numbers it, makes its CIPHER_KEY and, for a purchase, its FISCAL_SIGN and the
  // totals, stores it in a receipt slot. On success the drive's additions are in the view too.
  // Refusals: 9030, 9031, 9091, 9021, 9023, 9033, the refund check of a purchase refund (9034,
  // 9035, 9036, 9037), the totals (9040 to 9045, 9036), 6986 (TYPE or OPERATION out of range),
  // 90F1 (all receipt slots hold unacknowledged receipts), 90FF (no NVM for a new slot).
  SW RegisterReceipt(const Receipt& receipt, std::span<std::uint8_t> area, std::int16_t offset);

  // The slot of a new X-report (the slot after XReportIndex, allocated or borrowed from the
  // receipt area, which x records), with target pointing at it; -1 when all X-report slots are
  // used, -2 when no block can be had.
  std::int16_t createNewXReport(const XReport& x, XReport& target);
  // Stores the receipt in the first reusable slot after CURRENT_RECEIPT_INDEX of x (never used or
  // acknowledged), else in a newly allocated slot (recorded in x); returns the slot with target
  // pointing at it, -1 when all receipt slots hold unacknowledged receipts, -2 without NVM.
  std::int16_t createNewReceipt(const XReport& x, const Receipt& receipt, Receipt& target);

  // The acknowledgement of the receipt whose RECEIPT_SEQ is ACK_SUBJECT_ID: stamps ACK_TIME into
  // it (only the first time), lowers RECEIPTS_COUNT and clears FIRST_UNACKNOWLEDGED_RECEIPT_TIME
  // when none is left. The hint is a slot to look at first (-1 or any slot outside the allocated
  // ones: none); then all slots are searched, oldest first. 9000, or 9020 when nothing matches.
  SW AckReceipt(const Ack& ack, std::int16_t hint, std::span<std::uint8_t> area, std::int16_t offset);
  // The acknowledgement of the Z-report whose CLOSE_TIME is ACK_SUBJECT_ID: stamps ACK_TIME into
  // its ACKNOWLEDGED_TIME (again if already set). Hint as above; the search runs from the
  // current slot down, newest first. 9000, or 9020 when nothing matches.
  SW AckZReport(const Ack& ack, std::int16_t hint);
  // Applies the setting bytes of an applied record, in this order: adopt ACK_TIME as
  // LAST_OPERATION_TIME (never backwards), lock or unlock, maintenance mode (off unless the record
  // carries its code), POS unlock, recount (`Fix`), compaction (`Shrink`); then writes the copy
  // over the slot that is to be current and makes it current. Always completes.
  void ApplySettings(const Ack& ack, std::span<std::uint8_t> area, std::int16_t offset);
  // Recounts the unacknowledged receipts into RECEIPTS_COUNT of x and lowers
  // FIRST_UNACKNOWLEDGED_RECEIPT_TIME to the oldest of them (never raises it); clears it when
  // none is left.
  void Fix(const XReport& x);
  // Compacts the X-report area into slot 0 and returns the slot that is to become current:
  // XReportIndex unchanged while it is below 1 or an older Z-report is closed but not
  // acknowledged; otherwise 0, after copying the current slot over slot 0 and, when no receipt
  // waits for acknowledgement, returning borrowed blocks to the receipt area (counts in x).
  std::int16_t Shrink(const XReport& x);

  Bytes TerminalID;                                        // 8 bytes (NVM)
  std::int16_t unacknowledgedReceiptStoreHoursLimit = 0;   // age test limit, hours
  std::int16_t futureTimeHoursLimit = 0;                   // future test limit, hours
  Bytes SyncChallenge;                                     // 8 bytes (NVM)
  bool Locked = false;                                     // tested by the commands
  crypto::Crypto* Crypto = nullptr;                        // not owned
  bool PosLockSet = false;
  Bytes PosKey;                                            // 32 bytes (NVM), after Init
  std::span<bool> PosAuthState;                            // one cell, shared with the applet
  std::span<bool> MaintenanceMode;                         // one cell, shared with the applet
  std::span<std::int16_t> FastSearchStartIndex;            // one cell, shared with the applet
  std::int16_t XReportIndex = -1;                          // current X-report slot
  std::unique_ptr<filesystem::FileSystem> FileSystem;      // none until Init
  XReport NvmXReport;     // the current X-report slot, or a slot being written
  XReport NvmXReportN;    // an older X-report slot being inspected
  XReport NewNvmXReport;  // the slot of a new X-report
  Receipt NvmReceipt;     // a receipt slot
  XReport RamXReport;     // the working copy in the caller's area
  bufferable::Buffer tmpTotalCashCardSale{WORK_VALUE_SIZE};
  bufferable::Buffer tmpTotalCashCardRefund{WORK_VALUE_SIZE};
  bufferable::Buffer tmpTotalVATSale{WORK_VALUE_SIZE};
  bufferable::Buffer tmpTotalVATRefund{WORK_VALUE_SIZE};

 private:
  // Points NvmXReport at the current slot and copies it into the area (RamXReport).
  void TakeWorkingCopy(std::span<std::uint8_t> area, std::int16_t offset);
  // Copies the working copy over the slot NvmXReport points at.
  void WriteBack();
  // The time rules for the time t against the working copy; 9000 when it passes.
  SW CheckTime(const Bufferable& t, Field tf, bool ageTest);
  // The refund check of a purchase refund, with the work values at offset of the area.
  SW CheckRefund(const Receipt& receipt, std::span<std::uint8_t> area, std::int16_t offset);
  // Points target at X-report slot index; false when it is outside the table or holds no block.
  bool PointXReportSlot(std::int16_t index, XReport& target);
};

}  // namespace orvane::fiscal_drive_emulator::applet::applet0400::fiscalmemory
