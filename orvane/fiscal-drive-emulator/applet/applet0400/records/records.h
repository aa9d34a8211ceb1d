// The fixed-layout records of the emulated applet's fiscal memory and their views.
//
// A record lives in a slot block of non-volatile memory (filesystem) or in a transient work
// area, and code reaches it through a view (bufferable) and the field descriptors below. The
// same layouts leave the card in three ways: the dump commands return the raw records, the
// first 140 bytes of a receipt and bytes 96..179 of an X-report are the plaintexts of the
// encrypted receipt and Z-report files, and the answer writers (tlv_write_helper) put fields
// into TLV answers. Numbers of 8 bytes are packed decimal, times packed times (bcd8, datetime),
// counts big-endian int16.
//
// Acknowledgement record, 32 bytes (the decrypted acknowledgement or sync record):
//   0 ACK_TERMINAL_ID 8 | 8 ACK_SUBJECT_ID 8 | 16 ACK_SETTINGS 8 | 24 ACK_TIME 8
//
// Receipt record, 154 bytes (a slot holds it followed by zeros; a dump is 160 bytes):
//   0 ITEMS_HASH 32 | 32 RECEIVED_CASH 8 | 40 RECEIVED_CARD 8 | 48 TOTAL_VAT 8 | 56 TIME 8 |
//   64 TYPE 1 | 65 OPERATION 1 | 66 ITEMS_COUNT 2 | 68 EXTRA 32 | 100 RECEIPT_SEQ 8 |
//   108 CIPHER_KEY 32 | 140 FISCAL_SIGN 6 | 146 ACKNOWLEDGED_TIME 8
//   Bytes 0..67 are the total block the POS sends; bytes 0..139 the receipt file plaintext.
//
// X-report record, 192 bytes: the F-report part (the running fiscal state) at 0, padded to 96,
// then the Z-report part (one Z-report), padded to 96:
//   0 RECEIPT_SEQ 8 | 8 LAST_OPERATION_TIME 8 | 16 FIRST_UNACKNOWLEDGED_RECEIPT_TIME 8 |
//   24 CASH_ACCUMULATOR_SALE 8 | 32 CASH_ACCUMULATOR_REFUND 8 | 40 CARD_ACCUMULATOR_SALE 8 |
//   48 CARD_ACCUMULATOR_REFUND 8 | 56 VAT_ACCUMULATOR_SALE 8 | 64 VAT_ACCUMULATOR_REFUND 8 |
//   72 CURRENT_RECEIPT_INDEX 2 | 74 ALLOCATED_ZREPORT_COUNT 2 | 76 ALLOCATED_RECEIPT_COUNT 2 |
//   78 RECEIPTS_COUNT 2 | 80 BORROWED_RECEIPT_FILES_COUNT 2 | 82..95 zero |
//   96 OPEN_TIME 8 | 104 CLOSE_TIME 8 | 112 TOTAL_SALE_COUNT 2 | 114 TOTAL_REFUND_COUNT 2 |
//   116 TOTAL_CASH_SALE 8 | 124 TOTAL_CASH_REFUND 8 | 132 TOTAL_CARD_SALE 8 |
//   140 TOTAL_CARD_REFUND 8 | 148 TOTAL_VAT_SALE 8 | 156 TOTAL_VAT_REFUND 8 |
//   164 FIRST_RECEIPT_SEQ 8 | 172 LAST_RECEIPT_SEQ 8 | 180 ACKNOWLEDGED_TIME 8 | 188..191 zero
//   An F-report dump is bytes 0..95; bytes 96..179 (84) are the Z-report file plaintext.
//
// Thread safety: none; views belong to the one card task.
#pragma once

#include <cstdint>
#include <span>

#include "orvane/common/lib/codec/ack_layout.h"
#include "orvane/fiscal-drive-emulator/applet/applet0400/bufferable/bufferable.h"

namespace orvane::fiscal_drive_emulator::applet::applet0400::records {

using bufferable::BaseBufferable;
using bufferable::Field;

// A field of the acknowledgement record at a shared layout offset.
constexpr Field AckField(std::size_t offset) {
  return Field{static_cast<std::int16_t>(offset), static_cast<std::int16_t>(::orvane::common::lib::codec::kAckFieldSize)};
}

// The smallest multiple of 16 not below n (whole cipher blocks).
constexpr std::int16_t Padded(std::int16_t n) { return static_cast<std::int16_t>((n + 15) / 16 * 16); }

// The acknowledgement record's layout is the one the operator's frame builders write
// (orvane/common/lib/codec/ack_layout.h).
class Ack : public BaseBufferable {
 public:
  static constexpr std::int16_t SIZE = ::orvane::common::lib::codec::kAckRecordSize;
  static constexpr Field ACK_TERMINAL_ID = AckField(::orvane::common::lib::codec::ACK_TERMINAL_ID);
  static constexpr Field ACK_SUBJECT_ID = AckField(::orvane::common::lib::codec::ACK_SUBJECT_ID);
  static constexpr Field ACK_SETTINGS = AckField(::orvane::common::lib::codec::ACK_SETTINGS);
  static constexpr Field ACK_TIME = AckField(::orvane::common::lib::codec::ACK_TIME);

  Ack() : BaseBufferable(SIZE) {}
};

class Receipt : public BaseBufferable {
 public:
  static constexpr std::int16_t SIZE = 154;
  static constexpr std::int16_t PADDED_SIZE = Padded(SIZE);  // zeroed on slot reuse; dump length
  static constexpr std::int16_t TOTAL_BLOCK_SIZE = 68;       // what the POS sends, EXTRA aside
  static constexpr std::int16_t FILE_SIZE = 140;             // receipt file plaintext
  static constexpr std::int16_t FILE_PADDED_SIZE = Padded(FILE_SIZE);
  static constexpr std::int16_t FILE_RANDOM_SIZE = FILE_PADDED_SIZE - FILE_SIZE;  // random bytes before it

  static constexpr Field ITEMS_HASH{0, 32};
  static constexpr Field RECEIVED_CASH{32, 8};
  static constexpr Field RECEIVED_CARD{40, 8};
  static constexpr Field TOTAL_VAT{48, 8};
  static constexpr Field TIME{56, 8};
  static constexpr Field TYPE{64, 1};
  static constexpr Field OPERATION{65, 1};
  static constexpr Field ITEMS_COUNT{66, 2};
  static constexpr Field EXTRA{68, 32};
  static constexpr Field RECEIPT_SEQ{100, 8};
  static constexpr Field CIPHER_KEY{108, 32};
  static constexpr Field FISCAL_SIGN{140, 6};
  static constexpr Field ACKNOWLEDGED_TIME{146, 8};

  Receipt() : BaseBufferable(SIZE) {}

  // Copies the 154 bytes this view points at over the record `other` points at and returns
  // `other`. Raises "Index out of bounds" when either view has fewer than 154 bytes from its
  // offset.
  Receipt& CopyNVM(Receipt& other) const;
};

class XReport : public BaseBufferable {
 public:
  static constexpr std::int16_t FREPORT_SIZE = 82;
  static constexpr std::int16_t FREPORT_PADDED_SIZE = Padded(FREPORT_SIZE);  // Z-report offset; dump length
  static constexpr std::int16_t ZREPORT_SIZE = 92;
  static constexpr std::int16_t ZREPORT_PADDED_SIZE = Padded(ZREPORT_SIZE);
  static constexpr std::int16_t SIZE = FREPORT_PADDED_SIZE + ZREPORT_PADDED_SIZE;
  static constexpr std::int16_t ZREPORT_FILE_SIZE = 84;  // Z-report file plaintext, from OPEN_TIME
  static constexpr std::int16_t ZREPORT_FILE_PADDED_SIZE = Padded(ZREPORT_FILE_SIZE);
  static constexpr std::int16_t ZREPORT_FILE_RANDOM_SIZE = ZREPORT_FILE_PADDED_SIZE - ZREPORT_FILE_SIZE;

  // F-report part.
  static constexpr Field RECEIPT_SEQ{0, 8};
  static constexpr Field LAST_OPERATION_TIME{8, 8};
  static constexpr Field FIRST_UNACKNOWLEDGED_RECEIPT_TIME{16, 8};
  static constexpr Field CASH_ACCUMULATOR_SALE{24, 8};
  static constexpr Field CASH_ACCUMULATOR_REFUND{32, 8};
  static constexpr Field CARD_ACCUMULATOR_SALE{40, 8};
  static constexpr Field CARD_ACCUMULATOR_REFUND{48, 8};
  static constexpr Field VAT_ACCUMULATOR_SALE{56, 8};
  static constexpr Field VAT_ACCUMULATOR_REFUND{64, 8};
  static constexpr Field CURRENT_RECEIPT_INDEX{72, 2};
  static constexpr Field ALLOCATED_ZREPORT_COUNT{74, 2};
  static constexpr Field ALLOCATED_RECEIPT_COUNT{76, 2};
  static constexpr Field RECEIPTS_COUNT{78, 2};
  static constexpr Field BORROWED_RECEIPT_FILES_COUNT{80, 2};
  // Z-report part.
  static constexpr Field OPEN_TIME{96, 8};
  static constexpr Field CLOSE_TIME{104, 8};
  static constexpr Field TOTAL_SALE_COUNT{112, 2};
  static constexpr Field TOTAL_REFUND_COUNT{114, 2};
  static constexpr Field TOTAL_CASH_SALE{116, 8};
  static constexpr Field TOTAL_CASH_REFUND{124, 8};
  static constexpr Field TOTAL_CARD_SALE{132, 8};
  static constexpr Field TOTAL_CARD_REFUND{140, 8};
  static constexpr Field TOTAL_VAT_SALE{148, 8};
  static constexpr Field TOTAL_VAT_REFUND{156, 8};
  static constexpr Field FIRST_RECEIPT_SEQ{164, 8};
  static constexpr Field LAST_RECEIPT_SEQ{172, 8};
  static constexpr Field ACKNOWLEDGED_TIME{180, 8};
  // The Z-report file plaintext (OPEN_TIME through LAST_RECEIPT_SEQ).
  static constexpr Field ZREPORT_FILE{96, ZREPORT_FILE_SIZE};

  XReport() : BaseBufferable(SIZE) {}

  // Copies the 192 bytes this view points at into `area` at `offset`, points `target` at
  // (area, offset) and returns offset + the target's size. Raises "Index out of bounds" when
  // the area or this view is too short; `area` must outlive the target's use of it.
  std::int16_t CopyRAM(std::span<std::uint8_t> area, std::int16_t offset, XReport& target) const;
};

static_assert(Receipt::PADDED_SIZE == 160 && Receipt::FILE_PADDED_SIZE == 144 && Receipt::FILE_RANDOM_SIZE == 4);
static_assert(XReport::FREPORT_PADDED_SIZE == 96 && XReport::SIZE == 192);
static_assert(XReport::ZREPORT_FILE_PADDED_SIZE == 96 && XReport::ZREPORT_FILE_RANDOM_SIZE == 12);
static_assert(XReport::ACKNOWLEDGED_TIME.offset + 8 + 4 == XReport::SIZE);
static_assert(Receipt::ACKNOWLEDGED_TIME.offset + 8 == Receipt::SIZE);

}  // namespace orvane::fiscal_drive_emulator::applet::applet0400::records
