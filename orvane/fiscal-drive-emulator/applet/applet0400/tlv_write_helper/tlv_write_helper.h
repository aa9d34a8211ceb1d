// The emulated applet's answer content: bounded element writers over any `tlv::Writer`, and the
// answer writers of the information commands with their tag tables.
//
// Element writers refuse (return false, write nothing) when the value would push the content
// past CONTENT_LIMIT (248) bytes counting one tag and one length byte, or when there is
// nothing to write; otherwise they call the writer and return true whatever it returned.
//
// Answer writers are given the content writer (initialised by the caller over a 256-byte work
// array with limit 248), the wanted tag numbers (tags[offset .. offset + count)) and their
// sources. For each wanted tag, in order, they write that tag's element: a tag without an entry
// is skipped, a repeated tag is written again, a refused element is silently missing.
// Constructed values (tags 0x80 to 0x82) are built with the inner writer over `work` from offset
// 0 with limit INNER_LIMIT (32), then written whole under the outer tag. Record fields are
// written as their raw record bytes. The caller wraps the content in its container (tlv::Write).
//
// Thread safety: none; one card command at a time.
#pragma once

#include <cstdint>
#include <span>

#include "orvane/fiscal-drive-emulator/applet/applet0400/filesystem/filesystem.h"
#include "orvane/fiscal-drive-emulator/applet/applet0400/records/records.h"
#include "orvane/fiscal-drive-emulator/applet/applet0400/tlv/tlv.h"

namespace orvane::fiscal_drive_emulator::applet::applet0400::tlv_write_helper {

using bufferable::Bufferable;
using bufferable::Field;
using tlv::Writer;

// ---- element writers ----

// The field of a view; refused when the view has no buffer, the field length is 0, or
// field length + GetLength + 2 > 248.
bool Write__(Writer& w, std::uint8_t tag, const Bufferable& view, Field field);
// The bytes; refused when there are none or their length + GetLength + 2 > 248.
bool Write_(Writer& w, std::uint8_t tag, std::span<const std::uint8_t> bytes);
// n bytes from offset; refused when there are no bytes, n = 0 or n + GetLength + 2 > 248.
bool Write___(Writer& w, std::uint8_t tag, std::span<const std::uint8_t> bytes, std::int16_t offset, std::int16_t n);
// 2 bytes big-endian; refused when GetLength + 4 > 248.
bool Write(Writer& w, std::uint8_t tag, std::int16_t value);
// 1 byte; refused when GetLength + 3 > 248.
bool Write____(Writer& w, std::uint8_t tag, std::uint8_t value);

// ---- answer writers ----

// Sources of GET INFO (container A0).
struct InfoSources {
  std::span<const std::uint8_t> Version;        // tag 1, the two bytes 04 01
  std::uint8_t Patch = 0;                       // tag 10
  std::span<const std::uint8_t> TerminalID;     // tag 3
  std::span<const std::uint8_t> CPLC;           // tag 2; empty (left out) while the applet has none
  std::span<const std::uint8_t> SyncChallenge;  // tag 4
  bool Locked = false;                          // tag 5
  bool PosLockSet = false;                      // tag 8
  bool PosAuth = false;                         // tag 9
  std::uint8_t Mode = 0;                        // tag 7: 1 test, 2 production, FF another, 0 none
};

// The card runtime version of tag 6.
inline constexpr std::int16_t JCRE_VERSION = 0x0300;
// Booleans of the answers: 00 true, FF false.
inline constexpr std::uint8_t Bool(bool v) { return v ? 0x00 : 0xFF; }

// GET INFO: 1 version, 2 CPLC, 3 terminal id, 4 sync challenge, 5 locked, 6 JCRE_VERSION,
// 7 mode, 8 POS binding set, 9 POS authenticated, 10 patch, 0x80 {1 free NVM (capped at
// 32767), 2 free RAM, 3 free RAM}.
void WriteInfo(Writer& w, std::span<const std::uint8_t> tags, std::int16_t offset, std::int16_t count,
               const InfoSources& s, Writer& inner, std::span<std::uint8_t> work);
// GET FISCAL MEMORY INFO from the current X-report: 1 terminal id, 2 RECEIPT_SEQ,
// 3 LAST_OPERATION_TIME and 4 FIRST_UNACKNOWLEDGED_RECEIPT_TIME (each only when not null),
// 5 index + 1, 6 RECEIPTS_COUNT, 7 X-report slots, 8 receipt slots, 9 and 10 index,
// 11 CURRENT_RECEIPT_INDEX, 12 ALLOCATED_ZREPORT_COUNT, 13 ALLOCATED_RECEIPT_COUNT,
// 14 BORROWED_RECEIPT_FILES_COUNT, 0x80 cash, 0x81 card, 0x82 VAT accumulators {1 sale, 2 refund}.
void WriteFReport(Writer& w, std::span<const std::uint8_t> tags, std::int16_t offset, std::int16_t count,
                  std::span<const std::uint8_t> terminalID, const records::XReport& x, std::int16_t xreportIndex,
                  const filesystem::FileSystem& fs, Writer& inner, std::span<std::uint8_t> work);
// GET Z-REPORT INFO: 1 terminal id, 2 OPEN_TIME, 3 CLOSE_TIME (each only when not null),
// 4 TOTAL_SALE_COUNT, 5 TOTAL_REFUND_COUNT, 6 LAST_RECEIPT_SEQ, 7 ACKNOWLEDGED_TIME (only when
// not null), 8 FIRST_RECEIPT_SEQ, 0x80 cash, 0x81 card, 0x82 VAT totals {1 sale, 2 refund}.
void WriteZReportInfo(Writer& w, std::span<const std::uint8_t> tags, std::int16_t offset, std::int16_t count,
                      std::span<const std::uint8_t> terminalID, const records::XReport& x, Writer& inner,
                      std::span<std::uint8_t> work);
// GET RECEIPT INFO and REGISTER RECEIPT: 1 terminal id, 2 RECEIPT_SEQ, 3 TIME, 4 FISCAL_SIGN,
// 5 TYPE, 6 OPERATION, 7 RECEIVED_CASH, 8 RECEIVED_CARD, 9 TOTAL_VAT, 10 ITEMS_COUNT,
// 12 CIPHER_KEY, 14 EXTRA (all 32 bytes), 15 ITEMS_HASH.
void WriteReceiptInfo(Writer& w, std::span<const std::uint8_t> tags, std::int16_t offset, std::int16_t count,
                      std::span<const std::uint8_t> terminalID, const records::Receipt& r);

}  // namespace orvane::fiscal_drive_emulator::applet::applet0400::tlv_write_helper
