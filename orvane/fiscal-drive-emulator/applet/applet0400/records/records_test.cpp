/*
 * Checks that the fields of each record part follow one another without holes and that the two
 * copy methods refuse ranges that are too short. The layout test walks field lists with a running
 * offset; the copy tests point views at plain byte arrays and then look at the bytes themselves.
 */
#include "orvane/fiscal-drive-emulator/applet/applet0400/records/records.h"

#include <gtest/gtest.h>

#include <numeric>

namespace orvane::fiscal_drive_emulator::applet::applet0400::records {
namespace {

using javacard::lang::Bytes;
using javacard::lang::Failure;

// Fields of a record, in order, must tile it without gaps or overlaps (up to the stated end).
void ExpectTiled(std::initializer_list<Field> fields, int start, int end) {
  // End of the fields seen so far. A gap or an overlap shows as an offset that differs from it,
  // e.g. RECEIVED_CASH must sit at 32 after the 32 bytes of ITEMS_HASH.
  int at = start;
  for (const Field& f : fields) {
    EXPECT_EQ(f.offset, at);
    at += f.length;
  }
  EXPECT_EQ(at, end);
}

TEST(RecordsLayout, FieldsTileTheRecords) {
  ExpectTiled({Ack::ACK_TERMINAL_ID, Ack::ACK_SUBJECT_ID, Ack::ACK_SETTINGS, Ack::ACK_TIME}, 0, Ack::SIZE);
  // The receipt is tiled in three runs that meet at 68 and 140, which also ties the total block
  // and the file plaintext to field boundaries.
  ExpectTiled({Receipt::ITEMS_HASH, Receipt::RECEIVED_CASH, Receipt::RECEIVED_CARD, Receipt::TOTAL_VAT, Receipt::TIME,
               Receipt::TYPE, Receipt::OPERATION, Receipt::ITEMS_COUNT},
              0, Receipt::TOTAL_BLOCK_SIZE);
  ExpectTiled({Receipt::EXTRA, Receipt::RECEIPT_SEQ, Receipt::CIPHER_KEY}, Receipt::TOTAL_BLOCK_SIZE, Receipt::FILE_SIZE);
  ExpectTiled({Receipt::FISCAL_SIGN, Receipt::ACKNOWLEDGED_TIME}, Receipt::FILE_SIZE, Receipt::SIZE);
  ExpectTiled({XReport::RECEIPT_SEQ, XReport::LAST_OPERATION_TIME, XReport::FIRST_UNACKNOWLEDGED_RECEIPT_TIME,
               XReport::CASH_ACCUMULATOR_SALE, XReport::CASH_ACCUMULATOR_REFUND, XReport::CARD_ACCUMULATOR_SALE,
               XReport::CARD_ACCUMULATOR_REFUND, XReport::VAT_ACCUMULATOR_SALE, XReport::VAT_ACCUMULATOR_REFUND,
               XReport::CURRENT_RECEIPT_INDEX, XReport::ALLOCATED_ZREPORT_COUNT, XReport::ALLOCATED_RECEIPT_COUNT,
               XReport::RECEIPTS_COUNT, XReport::BORROWED_RECEIPT_FILES_COUNT},
              0, XReport::FREPORT_SIZE);
  ExpectTiled({XReport::OPEN_TIME, XReport::CLOSE_TIME, XReport::TOTAL_SALE_COUNT, XReport::TOTAL_REFUND_COUNT,
               XReport::TOTAL_CASH_SALE, XReport::TOTAL_CASH_REFUND, XReport::TOTAL_CARD_SALE,
               XReport::TOTAL_CARD_REFUND, XReport::TOTAL_VAT_SALE, XReport::TOTAL_VAT_REFUND,
               XReport::FIRST_RECEIPT_SEQ, XReport::LAST_RECEIPT_SEQ},
              XReport::FREPORT_PADDED_SIZE, XReport::FREPORT_PADDED_SIZE + XReport::ZREPORT_FILE_SIZE);
  // 180 + 8 - 96 = 92: this field ends the Z-report part but lies outside the 84 file bytes, so
  // the list above leaves it out.
  EXPECT_EQ(XReport::ACKNOWLEDGED_TIME.offset + XReport::ACKNOWLEDGED_TIME.length - XReport::FREPORT_PADDED_SIZE,
            XReport::ZREPORT_SIZE);
  EXPECT_EQ(Receipt().GetSize(), 154);
  EXPECT_EQ(XReport().GetSize(), 192);
  EXPECT_EQ(Ack().GetSize(), 32);
}

TEST(RecordsCopy, CopyRAMTakesAWorkingCopy) {
  Bytes slot(192);
  std::iota(slot.begin(), slot.end(), 0);
  XReport nvm, ram;
  nvm.Set_(slot, 0);
  Bytes area(256, 0);
  EXPECT_EQ(nvm.CopyRAM(area, 0, ram), 192);
  EXPECT_EQ(ram.GetBuffer().data(), area.data());
  slot[0] = 0xEE;  // the view reads the copy, not the slot
  EXPECT_EQ(bufferable::ReadByte(ram, XReport::RECEIPT_SEQ), 0);
  // 65 + 192 = 257, one byte more than the area has; 64 would still fit.
  EXPECT_THROW(nvm.CopyRAM(area, 65, ram), Failure);
  XReport released;
  // A view never pointed at a buffer cannot be a source, although the area is long enough.
  EXPECT_THROW(released.CopyRAM(area, 0, ram), Failure);
}

TEST(RecordsCopy, CopyNVMCopiesTheRecordOnly) {
  Bytes ramArea(256, 7);
  Bytes slot(192, 0);
  Receipt ram, nvm;
  ram.Set_(ramArea, 10);
  nvm.Set_(slot, 0);
  EXPECT_EQ(&ram.CopyNVM(nvm), &nvm);
  EXPECT_EQ(Bytes(slot.begin(), slot.begin() + 154), Bytes(154, 7));
  // The source holds 7 beyond its record too, so copying more than 154 bytes would show here.
  EXPECT_EQ(Bytes(slot.begin() + 154, slot.end()), Bytes(38, 0));
  nvm.Set_(slot, 40);  // only 152 bytes from 40
  EXPECT_THROW(ram.CopyNVM(nvm), Failure);
}

}  // namespace
}  // namespace orvane::fiscal_drive_emulator::applet::applet0400::records
