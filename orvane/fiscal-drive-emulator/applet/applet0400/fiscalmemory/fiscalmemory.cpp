/*
 * Runs the fiscal operations on X-report and receipt records kept in file system slots, with
 * XReportIndex naming the current X-report. Most state changes follow one path: TakeWorkingCopy
 * copies the current record into the caller's RAM area, the checks and updates work on that copy,
 * and WriteBack stores it, so a refusal in between leaves the stored record as it was. Opening
 * after a close moves on to the next slot, and Shrink folds the current record back into slot 0.
 * Init must run before any operation, because it supplies the file system, the crypto and the
 * shared flags.
 */
#include "orvane/fiscal-drive-emulator/applet/applet0400/fiscalmemory/fiscalmemory.h"

#include "orvane/fiscal-drive-emulator/applet/applet0400/bcd8/bcd8.h"
#include "orvane/fiscal-drive-emulator/applet/applet0400/datetime/datetime.h"
#include "orvane/fiscal-drive-emulator/applet/applet0400/settings/settings.h"
#include "orvane/fiscal-drive-emulator/mem/mem.h"

namespace orvane::fiscal_drive_emulator::applet::applet0400::fiscalmemory {

using bufferable::Copy___;
using bufferable::IncShort;
using bufferable::ReadByte;
using bufferable::ReadShort;
using bufferable::WriteShort;
using bufferable::Zero;
using javacard::lang::Add16;
using namespace sw;

namespace {

constexpr Field kFReport{0, XReport::FREPORT_PADDED_SIZE};  // the part carried into a new X-report
constexpr Field kReceiptSlot{0, Receipt::PADDED_SIZE};      // zeroed when a receipt slot is reused
constexpr Field kValue{0, WORK_VALUE_SIZE};                 // a work value

// The fields of one column of the purchase totals, and the refusal of each addition.
struct Column {
  Field count, cash, card, vat, cashAccumulator, cardAccumulator, vatAccumulator;
};
// Each amount is added twice, once to a total and once to an accumulator; CheckRefund reads only
// the accumulators.
constexpr Column kSale{XReport::TOTAL_SALE_COUNT,     XReport::TOTAL_CASH_SALE,      XReport::TOTAL_CARD_SALE,
                       XReport::TOTAL_VAT_SALE,       XReport::CASH_ACCUMULATOR_SALE, XReport::CARD_ACCUMULATOR_SALE,
                       XReport::VAT_ACCUMULATOR_SALE};
constexpr Column kRefund{XReport::TOTAL_REFUND_COUNT,     XReport::TOTAL_CASH_REFUND,
                         XReport::TOTAL_CARD_REFUND,      XReport::TOTAL_VAT_REFUND,
                         XReport::CASH_ACCUMULATOR_REFUND, XReport::CARD_ACCUMULATOR_REFUND,
                         XReport::VAT_ACCUMULATOR_REFUND};

// Adds the purchase receipt to one column of the working copy x.
SW AddToColumn(const XReport& x, const Receipt& receipt, const Column& c) {
  const std::int16_t count = ReadShort(x, c.count);
  // The sum is computed as int, so the comparison cannot wrap even at the largest 16-bit count.
  if (count + 1 > MAX_TOTAL_COUNT) return TOTAL_COUNT_OVERFLOW_OPEN_NEW_ZREPORT;
  WriteShort(Add16(count, 1), x, c.count);
  const struct {
    Field total;
    Field amount;
    SW refusal;
  } steps[] = {
      {c.cash, Receipt::RECEIVED_CASH, TOTAL_CASH_OVERFLOW_OPEN_NEW_ZREPORT},
      {c.card, Receipt::RECEIVED_CARD, TOTAL_CARD_OVERFLOW_OPEN_NEW_ZREPORT},
      {c.vat, Receipt::TOTAL_VAT, TOTAL_VAT_OVERFLOW_OPEN_NEW_ZREPORT},
      {c.cashAccumulator, Receipt::RECEIVED_CASH, CASH_ACCUMULATOR_OVERFLOW},
      {c.cardAccumulator, Receipt::RECEIVED_CARD, CARD_ACCUMULATOR_OVERFLOW},
      {c.vatAccumulator, Receipt::TOTAL_VAT, VAT_ACCUMULATOR_OVERFLOW},
  };
  for (const auto& s : steps) {
    if (!bcd8::Add(x, s.total, receipt, s.amount)) return s.refusal;
  }
  return SW_NO_ERROR;
}

// i modulo n in 0..n-1 (n > 0).
std::int16_t Wrap(int i, std::int16_t n) { return static_cast<std::int16_t>((i % n + n) % n); }

}  // namespace

FiscalMemory FiscalMemory::New() {
  FiscalMemory fm;
  fm.SyncChallenge = mem::NVM().New(SYNC_CHALLENGE_SIZE);
  // No X-report is current until Init sets the index to 0.
  fm.XReportIndex = -1;
  return fm;
}

void FiscalMemory::Init(Bytes terminalID, std::unique_ptr<filesystem::FileSystem> fileSystem,
                        std::int16_t unacknowledgedReceiptStoreHoursLimit_, std::int16_t futureTimeHoursLimit_,
                        bool locked, crypto::Crypto& crypto, std::span<bool> posAuthState,
                        std::span<bool> maintenanceMode, std::span<std::int16_t> fastSearchStartIndex) {
  TerminalID = std::move(terminalID);
  FileSystem = std::move(fileSystem);
  unacknowledgedReceiptStoreHoursLimit = unacknowledgedReceiptStoreHoursLimit_;
  futureTimeHoursLimit = futureTimeHoursLimit_;
  Locked = locked;
  Crypto = &crypto;
  PosAuthState = posAuthState;
  MaintenanceMode = maintenanceMode;
  FastSearchStartIndex = fastSearchStartIndex;
  XReportIndex = 0;
  PosKey = mem::NVM().New(POS_KEY_SIZE);
}

void FiscalMemory::GenSyncChallange() { Crypto->Random(SyncChallenge, 0, SYNC_CHALLENGE_SIZE); }

void FiscalMemory::LoadCurrentXReport(XReport& view) {
  if (!FileSystem) javacard::lang::Raise("fiscal memory has no file system");
  view.Set_(FileSystem->XReportSlot(XReportIndex), 0);
}

// On failure the target keeps the view it had, which ApplySettings relies on.
bool FiscalMemory::PointXReportSlot(std::int16_t index, XReport& target) {
  if (index < 0 || index >= FileSystem->XReportSlots()) return false;
  const filesystem::Block block = FileSystem->XReportSlot(index);
  if (block.empty()) return false;
  target.Set_(block, 0);
  return true;
}

std::int16_t FiscalMemory::LoadXReport(const XReport& x, std::int16_t index, XReport& target) {
  // Slots above XReportIndex are refused even when they are counted as allocated, because Shrink
  // can move the index back while such slots still hold old records.
  if (index < 0 || index >= ReadShort(x, XReport::ALLOCATED_ZREPORT_COUNT) || index > XReportIndex) return -1;
  return PointXReportSlot(index, target) ? index : -1;
}

std::int16_t FiscalMemory::LoadReceipt(std::int16_t index, Receipt& target) {
  if (index < 0 || index >= FileSystem->ReceiptSlots()) return -1;
  const filesystem::Block block = FileSystem->ReceiptSlot(index);
  if (block.empty()) return -1;
  target.Set_(block, 0);
  return index;
}

// Sets up both views of the current record: NvmXReport over the stored bytes and RamXReport over
// the copy in area. Anything the caller still needs from area must be read before this call.
void FiscalMemory::TakeWorkingCopy(std::span<std::uint8_t> area, std::int16_t offset) {
  LoadCurrentXReport(NvmXReport);
  NvmXReport.CopyRAM(area, offset, RamXReport);
}

// Writes to whatever slot NvmXReport views at this moment, so code that repoints that view between
// TakeWorkingCopy and here changes where the record lands.
void FiscalMemory::WriteBack() { RamXReport.CopyRAM(NvmXReport.GetBuffer(), NvmXReport.GetOffset(), NvmXReport); }

// Compares against the working copy, so TakeWorkingCopy must come first. An equal time counts as
// past: after an operation at 09:10:00 the next one needs 09:10:01 or later. The age test is
// reported ahead of the future test when both would refuse.
SW FiscalMemory::CheckTime(const Bufferable& t, Field tf, bool ageTest) {
  if (datetime::IsBeforeEqual(t, tf, RamXReport, XReport::LAST_OPERATION_TIME)) return DATETIME_IS_IN_THE_PAST;
  if (ageTest && !datetime::IsNull(RamXReport, XReport::FIRST_UNACKNOWLEDGED_RECEIPT_TIME) &&
      datetime::HoursBetweenMoreThanLimit(RamXReport, XReport::FIRST_UNACKNOWLEDGED_RECEIPT_TIME, t, tf,
                                          unacknowledgedReceiptStoreHoursLimit)) {
    return SEND_ALL_RECEIPTS_FIRST;
  }
  if (datetime::HoursBetweenMoreThanLimit(RamXReport, XReport::LAST_OPERATION_TIME, t, tf, futureTimeHoursLimit)) {
    return DATETIME_SYNC_WITH_SERVER;
  }
  return SW_NO_ERROR;
}

SW FiscalMemory::OpenZReport(const Bufferable& time, Field timeField, std::span<std::uint8_t> area,
                             std::int16_t offset) {
  TakeWorkingCopy(area, offset);
  // The age test applies here and to registering, but not to closing, so a Z-report can still be
  // closed while receipts have waited too long.
  if (const SW sw = CheckTime(time, timeField, true); sw != SW_NO_ERROR) return sw;

  if (datetime::IsNull(RamXReport, XReport::OPEN_TIME)) {  // the first Z-report since start
    Copy___(time, timeField, RamXReport, XReport::LAST_OPERATION_TIME);
    Copy___(time, timeField, RamXReport, XReport::OPEN_TIME);
    WriteBack();
    return SW_NO_ERROR;
  }
  // Success without a write, so the stored last operation time does not move to the time passed
  // in.
  if (datetime::IsNull(RamXReport, XReport::CLOSE_TIME)) return SW_NO_ERROR;  // already open

  // May lower the allocated receipt count and raise the borrowed count in RamXReport when it has
  // to borrow a block.
  const std::int16_t index = createNewXReport(RamXReport, NewNvmXReport);
  if (index == -1) return ZREPORTS_MEMORY_FULL;
  if (index < 0) return NOT_ENOUGH_MEMORY;
  Copy___(NvmXReport, kFReport, NewNvmXReport, kFReport);
  // The new slot's copy carries what createNewXReport recorded in the old copy.
  const std::int16_t allocated = ReadShort(RamXReport, XReport::ALLOCATED_RECEIPT_COUNT);
  const std::int16_t borrowed = ReadShort(RamXReport, XReport::BORROWED_RECEIPT_FILES_COUNT);
  // The area is the same memory RamXReport already views, so this load overwrites the two
  // counters; they are read out before it and put back after.
  NewNvmXReport.CopyRAM(area, offset, RamXReport);
  WriteShort(allocated, RamXReport, XReport::ALLOCATED_RECEIPT_COUNT);
  WriteShort(borrowed, RamXReport, XReport::BORROWED_RECEIPT_FILES_COUNT);
  // The count only grows. With index 1 and a count of 1 it becomes 2, but after a Shrink that left
  // the count at 4, reopening slot 1 keeps 4.
  if (ReadShort(RamXReport, XReport::ALLOCATED_ZREPORT_COUNT) < index + 1) {
    WriteShort(Add16(index, 1), RamXReport, XReport::ALLOCATED_ZREPORT_COUNT);
  }
  Copy___(time, timeField, RamXReport, XReport::LAST_OPERATION_TIME);
  Copy___(time, timeField, RamXReport, XReport::OPEN_TIME);
  RamXReport.CopyRAM(NewNvmXReport.GetBuffer(), NewNvmXReport.GetOffset(), NewNvmXReport);
  // The index moves only once the new slot holds a complete record.
  XReportIndex = index;
  return SW_NO_ERROR;
}

SW FiscalMemory::CloseZReport(const Bufferable& time, Field timeField, std::span<std::uint8_t> area,
                              std::int16_t offset) {
  TakeWorkingCopy(area, offset);
  if (const SW sw = CheckTime(time, timeField, false); sw != SW_NO_ERROR) return sw;
  if (datetime::IsNull(RamXReport, XReport::OPEN_TIME)) return SW_NO_ERROR;
  if (!datetime::IsNull(RamXReport, XReport::CLOSE_TIME)) return SW_NO_ERROR;
  // Only purchases raise these counts, so a Z-report holding nothing but advance or credit
  // receipts is still refused as empty.
  if (ReadShort(RamXReport, XReport::TOTAL_SALE_COUNT) == 0 &&
      ReadShort(RamXReport, XReport::TOTAL_REFUND_COUNT) == 0) {
    return CANNOT_CLOSE_EMPTY_ZREPORT;
  }
  Copy___(time, timeField, RamXReport, XReport::LAST_OPERATION_TIME);
  Copy___(time, timeField, RamXReport, XReport::CLOSE_TIME);
  WriteBack();
  return SW_NO_ERROR;
}

// Tests whether the refund fits into what was sold, without changing the accumulators. Four work
// values are laid out one after another from offset on, so area needs room for them there.
SW FiscalMemory::CheckRefund(const Receipt& receipt, std::span<std::uint8_t> area, std::int16_t offset) {
  const XReport& x = RamXReport;
  bufferable::Buffer& sale = tmpTotalCashCardSale;
  bufferable::Buffer& refund = tmpTotalCashCardRefund;
  bufferable::Buffer& vatSale = tmpTotalVATSale;
  bufferable::Buffer& vatRefund = tmpTotalVATRefund;
  offset = sale.Set_(area, offset);
  offset = refund.Set_(area, offset);
  offset = vatSale.Set_(area, offset);
  vatRefund.Set_(area, offset);

  Copy___(x, XReport::CASH_ACCUMULATOR_SALE, sale, kValue);
  Copy___(x, XReport::CASH_ACCUMULATOR_REFUND, refund, kValue);
  // Cash and card are pooled, so a cash refund may draw on card sales. With 300 cash and 200 card
  // sold and 450 refunded, a refund of 50 makes 500 against 500 and passes, while 60 makes 510 and
  // is refused.
  if (!bcd8::Add(sale, kValue, x, XReport::CARD_ACCUMULATOR_SALE) ||
      !bcd8::Add(refund, kValue, x, XReport::CARD_ACCUMULATOR_REFUND) ||
      !bcd8::Add(refund, kValue, receipt, Receipt::RECEIVED_CASH) ||
      !bcd8::Add(refund, kValue, receipt, Receipt::RECEIVED_CARD)) {
    return CASH_CARD_ACCUMULATOR_OVERFLOW;
  }
  if (bcd8::Compare(sale, refund) < 0) return NOT_ENOUGH_SUM_FOR_REFUND;

  Copy___(x, XReport::VAT_ACCUMULATOR_SALE, vatSale, kValue);
  Copy___(x, XReport::VAT_ACCUMULATOR_REFUND, vatRefund, kValue);
  // The VAT has its own limit: a refund whose sum fits is still refused if its VAT exceeds the VAT
  // left from sales.
  if (!bcd8::Add(vatRefund, kValue, receipt, Receipt::TOTAL_VAT)) return VAT_ACCUMULATOR_OVERFLOW;
  if (bcd8::Compare(vatSale, vatRefund) < 0) return NOT_ENOUGH_VAT_FOR_REFUND;

  sale.Dispose();
  refund.Dispose();
  vatSale.Dispose();
  vatRefund.Dispose();
  return SW_NO_ERROR;
}

SW FiscalMemory::RegisterReceipt(const Receipt& receipt, std::span<std::uint8_t> area, std::int16_t offset) {
  TakeWorkingCopy(area, offset);
  const XReport& x = RamXReport;
  if (const SW sw = CheckTime(receipt, Receipt::TIME, true); sw != SW_NO_ERROR) return sw;
  if (datetime::IsNull(x, XReport::OPEN_TIME)) return ZREPORT_IS_NOT_OPENED;
  if (!datetime::IsNull(x, XReport::CLOSE_TIME)) return ZREPORT_IS_ALREADY_CLOSED;

  // The number is used up only by WriteBack. If the stored value is 41 and this receipt is refused
  // later on, the next one gets 42 again.
  if (!bcd8::Inc(x, XReport::RECEIPT_SEQ)) return RECIPT_SEQ_MAX_VALUE_REACHED;
  Copy___(x, XReport::RECEIPT_SEQ, receipt, Receipt::RECEIPT_SEQ);
  Copy___(x, XReport::RECEIPT_SEQ, x, XReport::LAST_RECEIPT_SEQ);
  Copy___(receipt, Receipt::TIME, x, XReport::LAST_OPERATION_TIME);
  if (bcd8::IsZero(x, XReport::FIRST_RECEIPT_SEQ)) Copy___(x, XReport::RECEIPT_SEQ, x, XReport::FIRST_RECEIPT_SEQ);
  // Set only when no receipt is waiting, so the age test in CheckTime keeps measuring from an
  // older waiting receipt.
  if (datetime::IsNull(x, XReport::FIRST_UNACKNOWLEDGED_RECEIPT_TIME)) {
    Copy___(receipt, Receipt::TIME, x, XReport::FIRST_UNACKNOWLEDGED_RECEIPT_TIME);
  }

  const std::uint8_t type = ReadByte(receipt, Receipt::TYPE);
  const std::uint8_t operation = ReadByte(receipt, Receipt::OPERATION);
  if (type == TYPE_PURCHASE && operation == OPERATION_REFUND) {
    // The work values start right behind the working copy so they do not overwrite it. This check
    // has to come before AddToColumn, since it adds the receipt's amounts itself and would
    // otherwise count them twice.
    if (const SW sw = CheckRefund(receipt, area, Add16(offset, XReport::SIZE)); sw != SW_NO_ERROR) return sw;
  }

  Crypto->GenerateCipherKey(receipt, Receipt::CIPHER_KEY);
  switch (type) {
    case TYPE_PURCHASE: {
      Crypto->MakeFiscalSign(TerminalID, receipt);
      // Starts as a refusal, so an operation that is neither sale nor refund is turned down.
      SW sw = SW_COMMAND_NOT_ALLOWED;
      if (operation == OPERATION_SALE) sw = AddToColumn(x, receipt, kSale);
      if (operation == OPERATION_REFUND) sw = AddToColumn(x, receipt, kRefund);
      if (sw != SW_NO_ERROR) return sw;
      break;
    }
    case TYPE_ADVANCE:
    case TYPE_CREDIT:
      break;  // no fiscal sign, no totals
    default:
      return SW_COMMAND_NOT_ALLOWED;
  }

  FastSearchStartIndex[0] = -1;
  // Writes the receipt into its slot, so the checks on type, time and totals stand before it; a
  // refusal after this point would leave a stored receipt that the X-report does not count.
  const std::int16_t index = createNewReceipt(x, receipt, NvmReceipt);
  if (index == -1) return RECEIPTS_MEMORY_FULL;
  if (index < 0) return NOT_ENOUGH_MEMORY;
  WriteShort(index, x, XReport::CURRENT_RECEIPT_INDEX);
  const std::int16_t count = ReadShort(x, XReport::RECEIPTS_COUNT);
  // The allocated count is read after createNewReceipt because that call may have raised it: for
  // the first receipt it goes from 0 to 1, and then this count may go to 1 too.
  if (count < ReadShort(x, XReport::ALLOCATED_RECEIPT_COUNT)) WriteShort(Add16(count, 1), x, XReport::RECEIPTS_COUNT);
  WriteBack();
  return SW_NO_ERROR;
}

// Prepares the slot after the current one and returns its index, -1 when the table is full or -2
// when no block can be had. XReportIndex is left for the caller to move.
std::int16_t FiscalMemory::createNewXReport(const XReport& x, XReport& target) {
  const std::int16_t index = Add16(XReportIndex, 1);
  if (index >= FileSystem->XReportSlots()) return -1;
  filesystem::Block block = FileSystem->NewXReport_(index, true);
  if (block.empty()) {
    // No NVM: borrow the highest receipt slot's block, never the last one and never while
    // receipts wait for their acknowledgement.
    if (ReadShort(x, XReport::RECEIPTS_COUNT) > 0) return -2;
    const std::int16_t allocated = ReadShort(x, XReport::ALLOCATED_RECEIPT_COUNT);
    if (allocated < 2) return -2;
    // The receipt slots in use stay contiguous: with 5 allocated, slot 4 is lent and the count of
    // 4 covers slots 0 to 3. These changes exist only in the working copy until the caller stores
    // them.
    WriteShort(Add16(allocated, -1), x, XReport::ALLOCATED_RECEIPT_COUNT);
    IncShort(x, XReport::BORROWED_RECEIPT_FILES_COUNT);
    block = FileSystem->BorrowFromReceiptToXReport(Add16(allocated, -1), index);
  }
  target.Set_(block, 0);
  return index;
}

// Stores the receipt in a reusable slot or, failing that, in a newly allocated one at the end of
// the range. Returns the slot, -1 when the table is full or -2 when memory is short.
std::int16_t FiscalMemory::createNewReceipt(const XReport& x, const Receipt& receipt, Receipt& target) {
  const std::int16_t n = ReadShort(x, XReport::ALLOCATED_RECEIPT_COUNT);
  if (n > 0) {
    const int start = ReadShort(x, XReport::CURRENT_RECEIPT_INDEX) + 1;
    for (int i = 0; i < n; i++) {
      // The search begins behind the current slot and goes round once: with 4 slots and current 2
      // it tries 3, 0, 1 and 2.
      const std::int16_t j = Wrap(start + i, n);
      if (LoadReceipt(j, target) < 0) continue;
      // A slot is free when it was never filled or its receipt is acknowledged; a waiting receipt
      // is never overwritten.
      if (datetime::IsNull(target, Receipt::TIME) || !datetime::IsNull(target, Receipt::ACKNOWLEDGED_TIME)) {
        Zero(target, kReceiptSlot);
        receipt.CopyNVM(target);
        return j;
      }
    }
  }
  if (n >= FileSystem->ReceiptSlots()) return -1;
  const filesystem::Block block = FileSystem->NewReceipt(n);
  if (block.empty()) return -2;
  // Raised only once the block exists, so a shortage leaves the count matching the slots.
  WriteShort(Add16(n, 1), x, XReport::ALLOCATED_RECEIPT_COUNT);
  target.Set_(block, 0);
  receipt.CopyNVM(target);
  return n;
}

// The acknowledgement must not lie inside area, because taking the working copy overwrites area
// before the acknowledgement is read.
SW FiscalMemory::AckReceipt(const Ack& ack, std::int16_t hint, std::span<std::uint8_t> area, std::int16_t offset) {
  TakeWorkingCopy(area, offset);
  const XReport& x = RamXReport;
  const std::int16_t current = ReadShort(x, XReport::CURRENT_RECEIPT_INDEX);
  if (current == -1) return NOT_FOUND;
  const std::int16_t n = ReadShort(x, XReport::ALLOCATED_RECEIPT_COUNT);
  // Leaves NvmReceipt on the slot it tested, so after a match the code below works on the receipt
  // that was found.
  const auto matches = [&](std::int16_t slot) {
    return LoadReceipt(slot, NvmReceipt) >= 0 &&
           bufferable::Compare(ack, Ack::ACK_SUBJECT_ID, NvmReceipt, Receipt::RECEIPT_SEQ) == 0;
  };
  bool found = hint >= 0 && hint < n && matches(hint);
  // With 4 slots and current 1 the order is 2, 3, 0, 1. A wrong hint costs only one extra
  // comparison.
  for (int i = 0; !found && i < n; i++) found = matches(Wrap(current + 1 + i, n));  // oldest first
  if (!found) return NOT_FOUND;

  // A repeated acknowledgement succeeds but keeps the first time and does not lower the waiting
  // count again.
  if (datetime::IsNull(NvmReceipt, Receipt::ACKNOWLEDGED_TIME)) {  // newly acknowledged
    Copy___(ack, Ack::ACK_TIME, NvmReceipt, Receipt::ACKNOWLEDGED_TIME);
    const std::int16_t count = ReadShort(x, XReport::RECEIPTS_COUNT);
    if (count > 0) WriteShort(Add16(count, -1), x, XReport::RECEIPTS_COUNT);
    // The time is cleared only when nothing is waiting. With 3 waiting, acknowledging the oldest
    // leaves 2 and the old time in place.
    if (ReadShort(x, XReport::RECEIPTS_COUNT) == 0) Zero(x, XReport::FIRST_UNACKNOWLEDGED_RECEIPT_TIME);
  }
  WriteBack();
  return SW_NO_ERROR;
}

SW FiscalMemory::AckZReport(const Ack& ack, std::int16_t hint) {
  if (XReportIndex < 0) return NOT_FOUND;
  LoadCurrentXReport(NvmXReport);
  // The count is read before the search because matches repoints NvmXReport from slot to slot.
  const std::int16_t n = ReadShort(NvmXReport, XReport::ALLOCATED_ZREPORT_COUNT);
  const auto matches = [&](std::int16_t slot) {
    return PointXReportSlot(slot, NvmXReport) &&
           bufferable::Compare(ack, Ack::ACK_SUBJECT_ID, NvmXReport, XReport::CLOSE_TIME) == 0;
  };
  bool found = hint >= 0 && hint < n && matches(hint);
  // With index 1 and 4 slots counted the order is 1, 0, 3, 2; Wrap turns the negative steps into
  // the upper slots.
  for (int i = 0; !found && i < n; i++) found = matches(Wrap(XReportIndex - i, n));  // newest first
  if (!found) return NOT_FOUND;
  // Goes straight to the stored record without a working copy, and a repeated acknowledgement
  // replaces the earlier time.
  Copy___(ack, Ack::ACK_TIME, NvmXReport, XReport::ACKNOWLEDGED_TIME);
  return SW_NO_ERROR;
}

void FiscalMemory::ApplySettings(const Ack& ack, std::span<std::uint8_t> area, std::int16_t offset) {
  TakeWorkingCopy(area, offset);
  const XReport& x = RamXReport;
  constexpr Field s = Ack::ACK_SETTINGS;
  // The last operation time moves forward only; an acknowledgement time before it is ignored.
  if (settings::UpdateTimeState(ack, s) != 0 &&
      datetime::IsBeforeEqual(x, XReport::LAST_OPERATION_TIME, ack, Ack::ACK_TIME)) {
    Copy___(ack, Ack::ACK_TIME, x, XReport::LAST_OPERATION_TIME);
  }
  // Zero keeps the present lock state, and a nonzero value other than LOCK_CODE unlocks.
  if (const std::uint8_t lock = settings::LockState(ack, s); lock != 0) Locked = lock == settings::LOCK_CODE;
  // Unlike the lock, this is set on every call, so settings without the code switch maintenance
  // mode off.
  MaintenanceMode[0] = settings::MaintenanceMode(ack, s) == settings::MAINTENANCE_CODE;
  if (settings::PosUnlock(ack, s) == settings::POS_UNLOCK_CODE) {
    PosLockSet = false;
    PosAuthState[0] = false;
  }
  // Runs before Shrink, which decides by the waiting count that Fix recomputes.
  if (settings::Fix(ack, s) != 0) Fix(x);
  std::int16_t index = XReportIndex;
  if (settings::Shrink(ack, s) == settings::SHRINK_CODE) index = Shrink(x);
  // After a Shrink the old current block may have become a receipt slot, so the view must move to
  // slot 0 before WriteBack. XReportIndex changes last because LoadXReport checks against the old
  // value.
  LoadXReport(x, index, NvmXReport);  // refused: NvmXReport stays at the current slot
  WriteBack();
  XReportIndex = index;
}

// Recounts the waiting receipts from the slots themselves, using the opposite of the test by which
// createNewReceipt picks a free slot.
void FiscalMemory::Fix(const XReport& x) {
  std::int16_t count = 0;
  const std::int16_t n = ReadShort(x, XReport::ALLOCATED_RECEIPT_COUNT);
  for (std::int16_t j = 0; j < n; j++) {
    if (LoadReceipt(j, NvmReceipt) < 0) continue;
    if (datetime::IsNull(NvmReceipt, Receipt::TIME) || !datetime::IsNull(NvmReceipt, Receipt::ACKNOWLEDGED_TIME)) {
      continue;
    }
    count = Add16(count, 1);
    if (datetime::IsNull(x, XReport::FIRST_UNACKNOWLEDGED_RECEIPT_TIME) ||
        datetime::IsBeforeEqual(NvmReceipt, Receipt::TIME, x, XReport::FIRST_UNACKNOWLEDGED_RECEIPT_TIME)) {
      Copy___(NvmReceipt, Receipt::TIME, x, XReport::FIRST_UNACKNOWLEDGED_RECEIPT_TIME);
    }
  }
  WriteShort(count, x, XReport::RECEIPTS_COUNT);
  if (count == 0) Zero(x, XReport::FIRST_UNACKNOWLEDGED_RECEIPT_TIME);
}

// Returns the slot that should become current: the present one when nothing may be folded,
// otherwise 0. The caller stores the working copy there and moves XReportIndex.
std::int16_t FiscalMemory::Shrink(const XReport& x) {
  const std::int16_t k = XReportIndex;
  if (k < 1) return k;
  for (std::int16_t j = Add16(k, -1); j >= 0; j--) {
    if (LoadXReport(x, j, NvmXReportN) >= 0 && !datetime::IsNull(NvmXReportN, XReport::CLOSE_TIME) &&
        datetime::IsNull(NvmXReportN, XReport::ACKNOWLEDGED_TIME)) {
      return k;  // an older Z-report waits for its acknowledgement
    }
  }
  XReport current, first;
  LoadCurrentXReport(current);
  // Must happen before blocks are returned, since returning slot k wipes the record being copied.
  current.CopyRAM(FileSystem->XReportSlot(0), 0, first);

  // The record is already folded here; only the return of blocks is skipped, because receipts are
  // waiting or nothing was borrowed.
  if (ReadShort(x, XReport::RECEIPTS_COUNT) != 0 || ReadShort(x, XReport::BORROWED_RECEIPT_FILES_COUNT) < 1) return 0;
  std::int16_t j = k;
  std::int16_t i = ReadShort(x, XReport::ALLOCATED_RECEIPT_COUNT);
  std::int16_t c = ReadShort(x, XReport::ALLOCATED_ZREPORT_COUNT);
  std::int16_t b = ReadShort(x, XReport::BORROWED_RECEIPT_FILES_COUNT);
  // Gives back the highest X-report slots first and never slot 0. With current slot 3, 4 receipt
  // slots, 4 X-report slots and 2 borrowed, slots 3 and 2 become receipt slots 4 and 5, leaving
  // counts of 6, 2 and 0.
  while (b > 0 && j > 0 && i < FileSystem->ReceiptSlots()) {
    FileSystem->ReturnBackFromXReportToReceipt(j, i);
    j--;
    i++;
    b--;
    c--;
  }
  WriteShort(b, x, XReport::BORROWED_RECEIPT_FILES_COUNT);
  WriteShort(i, x, XReport::ALLOCATED_RECEIPT_COUNT);
  WriteShort(c, x, XReport::ALLOCATED_ZREPORT_COUNT);
  return 0;
}

}  // namespace orvane::fiscal_drive_emulator::applet::applet0400::fiscalmemory
