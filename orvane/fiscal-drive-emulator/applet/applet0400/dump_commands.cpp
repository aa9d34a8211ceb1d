// Developer commands: raw record images and the public key, image writes in maintenance mode,
// the NVM take and give-back of the memory test, and the debug print of the whole fiscal
// memory.
//
// Images are the slot bytes as stored (records.h): an F-report image the first 96 bytes of an
// X-report slot, an X-report image all 192, a receipt image the first 160 of a receipt slot.
// An F-report image write keeps the Z-report part of an allocated slot and makes its slot the
// current X-report; an X-report or receipt image write replaces its slot and changes no
// counter (a restore writes the F-report image that carries them).
#include <chrono>
#include <cstdio>

#include "orvane/common/lib/bcd/bcd.h"
#include "orvane/common/lib/bcd/packed_time.h"
#include "orvane/common/lib/format/format.h"
#include "orvane/common/lib/receipt/timetext/timetext.h"
#include "orvane/fiscal-drive-emulator/applet/applet0400/applet0400.h"
#include "orvane/fiscal-drive-emulator/applet/applet0400/command_util.h"
#include "orvane/fiscal-drive-emulator/mem/mem.h"

namespace orvane::fiscal_drive_emulator::applet::applet0400 {

using bufferable::Field;
using command::RequireLength;
using command::SetShort;
using javacard::framework::APDU;
using javacard::framework::ISOException;
using javacard::lang::CheckBounds;
using records::Receipt;
using records::XReport;

namespace {

namespace format = ::orvane::common::lib::format;
namespace bcd = ::orvane::common::lib::bcd;

constexpr std::int16_t INDEX_SIZE = 2;
// Fixed, while the slot index is read at the offset passed to the command. Image writes therefore
// rely on the data starting at byte 5, right after the four header bytes and Lc.
constexpr std::int16_t IMAGE_OFFSET = 7;  // the data offset + the slot index
constexpr std::int16_t FREPORT_IMAGE = XReport::FREPORT_PADDED_SIZE;
constexpr std::int16_t XREPORT_IMAGE = XReport::SIZE;
constexpr std::int16_t RECEIPT_IMAGE = Receipt::PADDED_SIZE;

// The slot index of a dump command: the first two data bytes; bit 7, or a slot beyond a table
// of `slots`, raises 9011.
std::int16_t SlotIndex(const Bytes& buffer, std::int16_t off, std::int16_t slots) {
  CheckBounds(buffer, off, INDEX_SIZE);
  // Has to come before the table check: 80 00 would become -32768 as a 16-bit index, which is
  // below any slot count and would pass.
  if ((buffer[off] & 0x80) != 0) ISOException::throwIt(sw::INVALID_INDEX);
  const auto index = static_cast<std::int16_t>(buffer[off] << 8 | buffer[off + 1]);
  if (index >= slots) ISOException::throwIt(sw::INVALID_INDEX);
  return index;
}

// Answers `n` bytes of a slot's block; an empty slot answers nothing.
void AnswerImage(APDU& apdu, filesystem::Block block, std::int16_t n) {
  // Nothing is sent here, so the caller sees an answer without data and can tell an unused slot
  // from a bad index, which raises an error.
  if (block.empty()) return;
  // The image overwrites the command from byte 0 on, so the slot index must have been taken out of
  // the buffer before this call.
  std::copy_n(block.begin(), n, apdu.GetBuffer().begin());
  apdu.SetOutgoingAndSend(0, n);
}

// Copies the image from the command into the block; no block raises 90FF.
void WriteImage(const Bytes& buffer, filesystem::Block block, std::int16_t n) {
  // Callers allocate the slot in the argument list, so a failed allocation shows up here as an
  // empty block, before any byte is copied.
  if (block.empty()) ISOException::throwIt(sw::NOT_ENOUGH_MEMORY);
  CheckBounds(buffer, IMAGE_OFFSET, n);
  std::copy_n(buffer.begin() + IMAGE_OFFSET, n, block.begin());
}

// The three 16-bit answer values of the memory test.
void AnswerMemoryTest(APDU& apdu, std::int16_t count, std::int16_t before, std::int16_t after) {
  Bytes& buffer = apdu.GetBuffer();
  // Each SetShort returns the offset after its value, so the calls run from the inside out: count
  // at 0, before at 2, after at 4, six bytes in all.
  SetShort(buffer, SetShort(buffer, SetShort(buffer, 0, count), before), after);
  apdu.SetOutgoingAndSend(0, 6);
}

// ---- debug print ----

enum class Kind { Decimal, Time, Short, Byte, Hex };

// One printed row. The kind must suit the field's length, since Value reads two bytes for Short
// and one for Byte without looking at the size.
struct Line {
  const char* label;
  Field field;
  Kind kind;
};

constexpr Line FREPORT_LINES[] = {
    {"RECEIPT_SEQ", XReport::RECEIPT_SEQ, Kind::Decimal},
    {"LAST_OPERATION_TIME", XReport::LAST_OPERATION_TIME, Kind::Time},
    {"FIRST_UNACKNOWLEDGED_RECEIPT_TIME", XReport::FIRST_UNACKNOWLEDGED_RECEIPT_TIME, Kind::Time},
    {"CASH_ACCUMULATOR_SALE", XReport::CASH_ACCUMULATOR_SALE, Kind::Decimal},
    {"CASH_ACCUMULATOR_REFUND", XReport::CASH_ACCUMULATOR_REFUND, Kind::Decimal},
    {"CARD_ACCUMULATOR_SALE", XReport::CARD_ACCUMULATOR_SALE, Kind::Decimal},
    {"CARD_ACCUMULATOR_REFUND", XReport::CARD_ACCUMULATOR_REFUND, Kind::Decimal},
    {"VAT_ACCUMULATOR_SALE", XReport::VAT_ACCUMULATOR_SALE, Kind::Decimal},
    {"VAT_ACCUMULATOR_REFUND", XReport::VAT_ACCUMULATOR_REFUND, Kind::Decimal},
    {"CURRENT_RECEIPT_INDEX", XReport::CURRENT_RECEIPT_INDEX, Kind::Short},
    {"ALLOCATED_ZREPORT_COUNT", XReport::ALLOCATED_ZREPORT_COUNT, Kind::Short},
    {"ALLOCATED_RECEIPT_COUNT", XReport::ALLOCATED_RECEIPT_COUNT, Kind::Short},
    {"RECEIPTS_COUNT", XReport::RECEIPTS_COUNT, Kind::Short},
    {"BORROWED_RECEIPT_FILES_COUNT", XReport::BORROWED_RECEIPT_FILES_COUNT, Kind::Short},
};

// These fields lie in the same slot as those of FREPORT_LINES, and both tables count their offsets
// from the start of the slot.
constexpr Line ZREPORT_LINES[] = {
    {"OPEN_TIME", XReport::OPEN_TIME, Kind::Time},
    {"CLOSE_TIME", XReport::CLOSE_TIME, Kind::Time},
    {"TOTAL_SALE_COUNT", XReport::TOTAL_SALE_COUNT, Kind::Short},
    {"TOTAL_REFUND_COUNT", XReport::TOTAL_REFUND_COUNT, Kind::Short},
    {"TOTAL_CASH_SALE", XReport::TOTAL_CASH_SALE, Kind::Decimal},
    {"TOTAL_CASH_REFUND", XReport::TOTAL_CASH_REFUND, Kind::Decimal},
    {"TOTAL_CARD_SALE", XReport::TOTAL_CARD_SALE, Kind::Decimal},
    {"TOTAL_CARD_REFUND", XReport::TOTAL_CARD_REFUND, Kind::Decimal},
    {"TOTAL_VAT_SALE", XReport::TOTAL_VAT_SALE, Kind::Decimal},
    {"TOTAL_VAT_REFUND", XReport::TOTAL_VAT_REFUND, Kind::Decimal},
    {"FIRST_RECEIPT_SEQ", XReport::FIRST_RECEIPT_SEQ, Kind::Decimal},
    {"LAST_RECEIPT_SEQ", XReport::LAST_RECEIPT_SEQ, Kind::Decimal},
    {"ACKNOWLEDGED_TIME", XReport::ACKNOWLEDGED_TIME, Kind::Time},
};

constexpr Line RECEIPT_LINES[] = {
    {"ITEMS_HASH", Receipt::ITEMS_HASH, Kind::Hex},
    {"RECEIVED_CASH", Receipt::RECEIVED_CASH, Kind::Decimal},
    {"RECEIVED_CARD", Receipt::RECEIVED_CARD, Kind::Decimal},
    {"TOTAL_VAT", Receipt::TOTAL_VAT, Kind::Decimal},
    {"TIME", Receipt::TIME, Kind::Time},
    {"TYPE", Receipt::TYPE, Kind::Byte},
    {"OPERATION", Receipt::OPERATION, Kind::Byte},
    {"ITEMS_COUNT", Receipt::ITEMS_COUNT, Kind::Short},
    {"EXTRA", Receipt::EXTRA, Kind::Hex},
    {"RECEIPT_SEQ", Receipt::RECEIPT_SEQ, Kind::Decimal},
    {"CIPHER_KEY", Receipt::CIPHER_KEY, Kind::Hex},
    {"FISCAL_SIGN", Receipt::FISCAL_SIGN, Kind::Hex},
    {"ACKNOWLEDGED_TIME", Receipt::ACKNOWLEDGED_TIME, Kind::Time},
};

// A number or time that cannot be decoded is printed as its error text, so one damaged field does
// not stop the rest of the dump.
std::string Value(std::span<const std::uint8_t> v, Kind kind) {
  switch (kind) {
    case Kind::Decimal: {
      auto n = bcd::NewBCD8(v);
      return n ? format::Sprintf("%d", n->ToLong()) : n.error().Text();
    }
    case Kind::Time: {
      // An unset time is eight zero bytes and no real date, so it prints as nothing instead of
      // going to the decoder.
      if (std::all_of(v.begin(), v.end(), [](std::uint8_t b) { return b == 0; })) return "";
      auto t = bcd::UnpackTime(v);
      return t ? ::orvane::common::lib::receipt::timetext::Long(*t) : t.error().Text();
    }
    // Read as signed, so FF FF prints as -1.
    case Kind::Short: return format::Sprintf("%d", static_cast<std::int16_t>(v[0] << 8 | v[1]));
    case Kind::Byte: return format::Sprintf("%d", v[0]);
    case Kind::Hex: return format::Sprintf("%x", v);
  }
  return "";
}

// The block must be a whole slot, because each row cuts its field out of it by offset and length.
// A blank line closes the section.
void Block(std::string& out, const std::string& title, std::span<const std::uint8_t> block,
           std::span<const Line> lines) {
  out += title;
  out += '\n';
  for (const Line& l : lines) {
    out += format::Sprintf("    %v :", l.label);
    out += Value(block.subspan(l.field.offset, l.field.length), l.kind);
    out += '\n';
  }
  out += '\n';
}

}  // namespace

// The index is read first, because the answer reuses the command's buffer. An allocated slot also
// becomes the one NvmXReport points at, while XReportIndex stays as it was; an empty slot leaves
// both alone.
void App::dumpFReport(std::uint8_t, std::uint8_t, std::int16_t lc, APDU& apdu, std::int16_t off) {
  RequireLength(lc, INDEX_SIZE);
  filesystem::FileSystem& fs = *fiscalMemory->FileSystem;
  const std::int16_t index = SlotIndex(apdu.GetBuffer(), off, fs.XReportSlots());
  const filesystem::Block block = fs.XReportSlot(index);
  if (!block.empty()) NvmXReport.Set_(block, 0);
  AnswerImage(apdu, block, FREPORT_IMAGE);
}

// Takes the same steps as dumpFReport, including the move of NvmXReport, and differs only in
// sending the whole slot.
void App::dumpXReport(std::uint8_t, std::uint8_t, std::int16_t lc, APDU& apdu, std::int16_t off) {
  RequireLength(lc, INDEX_SIZE);
  filesystem::FileSystem& fs = *fiscalMemory->FileSystem;
  const std::int16_t index = SlotIndex(apdu.GetBuffer(), off, fs.XReportSlots());
  const filesystem::Block block = fs.XReportSlot(index);
  if (!block.empty()) NvmXReport.Set_(block, 0);
  AnswerImage(apdu, block, XREPORT_IMAGE);
}

// Receipts have a slot table of their own, so the index is checked against its size, and
// NvmReceipt is the view that moves.
void App::dumpReceipt(std::uint8_t, std::uint8_t, std::int16_t lc, APDU& apdu, std::int16_t off) {
  RequireLength(lc, INDEX_SIZE);
  filesystem::FileSystem& fs = *fiscalMemory->FileSystem;
  const std::int16_t index = SlotIndex(apdu.GetBuffer(), off, fs.ReceiptSlots());
  const filesystem::Block block = fs.ReceiptSlot(index);
  if (!block.empty()) NvmReceipt.Set_(block, 0);
  AnswerImage(apdu, block, RECEIPT_IMAGE);
}

// Ignores the command's data. The key is written from offset 0, so the end offset returned is also
// the answer's length.
void App::dumpPublicKey(std::uint8_t, std::uint8_t, std::int16_t, APDU& apdu, std::int16_t) {
  const std::int16_t end = fiscalMemory->Crypto->WritePublicKey(apdu.GetBuffer(), 0);
  apdu.SetOutgoingAndSend(0, end);
}

void App::writeDumpFReport(std::uint8_t, std::uint8_t, std::int16_t lc, APDU& apdu, std::int16_t off) {
  // The index and the image together: 2 + 96 = 98 bytes.
  RequireLength(lc, INDEX_SIZE + FREPORT_IMAGE);
  FiscalMemory& fm = *fiscalMemory;
  const std::int16_t index = SlotIndex(apdu.GetBuffer(), off, fm.FileSystem->XReportSlots());
  // The flag is false here and true in writeDumpXReport, which overwrites all 192 bytes and so has
  // no old part to preserve.
  WriteImage(apdu.GetBuffer(), fm.FileSystem->NewXReport_(index, false), FREPORT_IMAGE);
  // Set last, so a refused index, a failed allocation or a short buffer raises its error while the
  // current report is still the old one.
  fm.XReportIndex = index;
}

// Leaves XReportIndex alone, so writing a slot this way does not make it current. The data must be
// 2 + 192 = 194 bytes.
void App::writeDumpXReport(std::uint8_t, std::uint8_t, std::int16_t lc, APDU& apdu, std::int16_t off) {
  RequireLength(lc, INDEX_SIZE + XREPORT_IMAGE);
  filesystem::FileSystem& fs = *fiscalMemory->FileSystem;
  const std::int16_t index = SlotIndex(apdu.GetBuffer(), off, fs.XReportSlots());
  WriteImage(apdu.GetBuffer(), fs.NewXReport_(index, true), XREPORT_IMAGE);
}

// Expects 2 + 160 = 162 data bytes and checks the index against the receipt table before
// NewReceipt is asked for the slot.
void App::writeDumpReceipt(std::uint8_t, std::uint8_t, std::int16_t lc, APDU& apdu, std::int16_t off) {
  RequireLength(lc, INDEX_SIZE + RECEIPT_IMAGE);
  filesystem::FileSystem& fs = *fiscalMemory->FileSystem;
  const std::int16_t index = SlotIndex(apdu.GetBuffer(), off, fs.ReceiptSlots());
  WriteImage(apdu.GetBuffer(), fs.NewReceipt(index), RECEIPT_IMAGE);
}

void App::testConsumeMemory(std::uint8_t p1, std::uint8_t p2, std::int16_t, APDU& apdu, std::int16_t) {
  if ((p1 & 0x80) != 0) ISOException::throwIt(sw::SW_INCORRECT_P1P2);  // no size; the budget stays
  const std::int16_t size = command::Index(p1, p2);
  // Taken ahead of the allocation, so the answer shows the budget on both sides of it.
  const std::int16_t before = mem::NVM().AvailableMemory();
  Bytes block = mem::NVM().New(size);
  // The block is kept so that testFreeMemory can give it back later; the list's length is the
  // count both commands answer.
  testMemoryEater.push_back(std::move(block));
  AnswerMemoryTest(apdu, static_cast<std::int16_t>(testMemoryEater.size()), before, mem::NVM().AvailableMemory());
}

// Gives back one block per call, the latest taken first. With none left it still answers, with
// count 0 and the same budget twice.
void App::testFreeMemory(std::uint8_t, std::uint8_t, std::int16_t, APDU& apdu, std::int16_t) {
  const std::int16_t before = mem::NVM().AvailableMemory();
  if (!testMemoryEater.empty()) {
    // The size must be read before pop_back destroys the block.
    mem::NVM().Free(static_cast<std::int16_t>(testMemoryEater.back().size()));
    testMemoryEater.pop_back();
  }
  AnswerMemoryTest(apdu, static_cast<std::int16_t>(testMemoryEater.size()), before, mem::NVM().AvailableMemory());
}

// Builds the text from the slots without moving the NVM views. It is empty when there is no fiscal
// memory or file system yet.
std::string App::debugInfo() {
  std::string out;
  if (fiscalMemory == nullptr || fiscalMemory->FileSystem == nullptr) return out;
  const FiscalMemory& fm = *fiscalMemory;
  const filesystem::FileSystem& fs = *fm.FileSystem;
  // An index of -1 selects no report, and one beyond the table is skipped too, so the slot lookup
  // gets only an index inside the table.
  if (fm.XReportIndex != -1 && fm.XReportIndex < fs.XReportSlots()) {
    if (const filesystem::Block b = fs.XReportSlot(fm.XReportIndex); !b.empty()) {
      Block(out, format::Sprintf("--- FREPORT #%v ---", fm.XReportIndex), b, FREPORT_LINES);
    }
  }
  // Goes through the whole table, so the current slot turns up a second time here, now with its
  // Z-report fields.
  for (std::int16_t i = 0; i < fs.XReportSlots(); i++) {
    if (const filesystem::Block b = fs.XReportSlot(i); !b.empty()) {
      Block(out, format::Sprintf("--- ZREPORT #%v ---", i), b, ZREPORT_LINES);
    }
  }
  // Unallocated slots are skipped, so the printed numbers can have gaps; they are slot indexes,
  // not receipt sequence numbers.
  for (std::int16_t i = 0; i < fs.ReceiptSlots(); i++) {
    if (const filesystem::Block b = fs.ReceiptSlot(i); !b.empty()) {
      Block(out, format::Sprintf("--- RECEIPT #%v ---", i), b, RECEIPT_LINES);
    }
  }
  return out;
}

void App::printDebugInfo() {
  const std::string text = debugInfo();
  // Written by length and not as a format string, so a percent sign in the text is printed as it
  // is.
  std::fwrite(text.data(), 1, text.size(), stdout);
  // Pushes the text out at once instead of leaving it in the stdout buffer.
  std::fflush(stdout);
}

}  // namespace orvane::fiscal_drive_emulator::applet::applet0400
