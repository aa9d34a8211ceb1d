/*
 * Builds the content of the information answers. Each answer writer walks the wanted tags through
 * ForEachTag, chooses a source for each in a switch and hands it to a bounded element writer,
 * which tests the content length so far before calling the Writer. Constructed values are first
 * gathered by the inner writer in work and then copied into the answer as one value. The inner
 * writer and work must therefore be separate from the content writer and its array, as every
 * constructed tag restarts them at 0.
 */
#include "orvane/fiscal-drive-emulator/applet/applet0400/tlv_write_helper/tlv_write_helper.h"

#include "orvane/fiscal-drive-emulator/applet/applet0400/datetime/datetime.h"
#include "orvane/fiscal-drive-emulator/mem/mem.h"

namespace orvane::fiscal_drive_emulator::applet::applet0400::tlv_write_helper {

using javacard::lang::Add16;
using records::Receipt;
using records::XReport;
using tlv::CONTENT_LIMIT;
using tlv::INNER_LIMIT;

bool Write__(Writer& w, std::uint8_t tag, const Bufferable& view, Field field) {
  // HasBuffer is asked first, so a view without a buffer is refused before its field is used. With
  // 200 bytes already written, a 46-byte field just fits (46 + 200 + 2 = 248) and a 47-byte one is
  // refused.
  if (!view.HasBuffer() || field.length == 0 || field.length + w.GetLength() + 2 > CONTENT_LIMIT) return false;
  // The writer's own result is not passed on, so true means that the test above passed, not that
  // the element was written.
  w.Write__(tag, view, field);
  return true;
}

bool Write_(Writer& w, std::uint8_t tag, std::span<const std::uint8_t> bytes) {
  // An empty span is how a missing source drops out of an answer, as CPLC does while the applet
  // has none.
  if (bytes.empty() || static_cast<int>(bytes.size()) + w.GetLength() + 2 > CONTENT_LIMIT) return false;
  w.Write_(tag, bytes);
  return true;
}

bool Write___(Writer& w, std::uint8_t tag, std::span<const std::uint8_t> bytes, std::int16_t offset, std::int16_t n) {
  // Only n enters the limit test. The offset is left to the writer; TLVWriterImpl raises when
  // offset and n leave the array.
  if (bytes.empty() || n == 0 || n + w.GetLength() + 2 > CONTENT_LIMIT) return false;
  w.Write___(tag, bytes, offset, n);
  return true;
}

bool Write(Writer& w, std::uint8_t tag, std::int16_t value) {
  // Tag, length byte and two value bytes make 4, so the last length at which this fits is 244.
  if (w.GetLength() + 4 > CONTENT_LIMIT) return false;
  w.Write(tag, value);
  return true;
}

bool Write____(Writer& w, std::uint8_t tag, std::uint8_t value) {
  // Tag, length byte and value make 3, so this still fits at length 245.
  if (w.GetLength() + 3 > CONTENT_LIMIT) return false;
  w.Write____(tag, value);
  return true;
}

namespace {

// The wanted tags, each in turn.
template <class F>
void ForEachTag(std::span<const std::uint8_t> tags, std::int16_t offset, std::int16_t count, F f) {
  // The whole tag range is checked before the first call of f, so a bad offset or count raises
  // with nothing written.
  javacard::lang::CheckBounds(tags, offset, count);
  for (int i = 0; i < count; i++) f(tags[offset + i]);
}

// A constructed value of two fields of a view: inner tags 1 and 2.
void WritePair(Writer& w, std::uint8_t tag, const Bufferable& v, Field first, Field second, Writer& inner,
               std::span<std::uint8_t> work) {
  // Restarting at 0 discards the previous constructed value, which was already copied into w, so
  // one work array serves every tag.
  inner.Init(work, 0, INNER_LIMIT);
  // Called on inner directly, so its limit of 32 applies and not the 248 of the bounded writers.
  // Two fields of equal size fit up to 14 bytes each: 2 * (2 + 14) = 32. A field that does not fit
  // is left out and the pair is still written.
  inner.Write__(1, v, first);
  inner.Write__(2, v, second);
  Write___(w, tag, work, 0, inner.GetLength());
}

}  // namespace

void WriteInfo(Writer& w, std::span<const std::uint8_t> tags, std::int16_t offset, std::int16_t count,
               const InfoSources& s, Writer& inner, std::span<std::uint8_t> work) {
  ForEachTag(tags, offset, count, [&](std::uint8_t tag) {
    switch (tag) {
      case 1: Write_(w, tag, s.Version); break;
      case 2: Write_(w, tag, s.CPLC); break;
      case 3: Write_(w, tag, s.TerminalID); break;
      case 4: Write_(w, tag, s.SyncChallenge); break;
      // 00 stands for true, so a locked applet answers 00 and an unlocked one FF.
      case 5: Write____(w, tag, Bool(s.Locked)); break;
      case 6: Write(w, tag, JCRE_VERSION); break;
      case 7: Write____(w, tag, s.Mode); break;
      case 8: Write____(w, tag, Bool(s.PosLockSet)); break;
      case 9: Write____(w, tag, Bool(s.PosAuth)); break;
      case 10: Write____(w, tag, s.Patch); break;
      // Three 2-byte numbers take 3 * 4 = 12 bytes in work, and 14 in the answer with the outer
      // tag and length.
      case 0x80: {
        inner.Init(work, 0, INNER_LIMIT);
        inner.Write(1, mem::NVM().AvailableMemory());
        inner.Write(2, mem::RAM().AvailableMemory());
        inner.Write(3, mem::RAM().AvailableMemory());
        Write___(w, tag, work, 0, inner.GetLength());
        break;
      }
      default: break;
    }
  });
}

void WriteFReport(Writer& w, std::span<const std::uint8_t> tags, std::int16_t offset, std::int16_t count,
                  std::span<const std::uint8_t> terminalID, const XReport& x, std::int16_t xreportIndex,
                  const filesystem::FileSystem& fs, Writer& inner, std::span<std::uint8_t> work) {
  // Fields of x are copied in their stored byte order, while the index and the slot counts are
  // numbers that Write encodes big-endian.
  ForEachTag(tags, offset, count, [&](std::uint8_t tag) {
    switch (tag) {
      case 1: Write_(w, tag, terminalID); break;
      case 2: Write__(w, tag, x, XReport::RECEIPT_SEQ); break;
      case 3:
        // A null time is left out rather than sent as its null bytes, so a missing tag tells the
        // caller that no time is set.
        if (!datetime::IsNull(x, XReport::LAST_OPERATION_TIME)) Write__(w, tag, x, XReport::LAST_OPERATION_TIME);
        break;
      case 4:
        if (!datetime::IsNull(x, XReport::FIRST_UNACKNOWLEDGED_RECEIPT_TIME)) {
          Write__(w, tag, x, XReport::FIRST_UNACKNOWLEDGED_RECEIPT_TIME);
        }
        break;
      // Index 4 goes out as 5 here, while tags 9 and 10 send it unchanged.
      case 5: Write(w, tag, Add16(xreportIndex, 1)); break;
      case 6: Write__(w, tag, x, XReport::RECEIPTS_COUNT); break;
      case 7: Write(w, tag, fs.XReportSlots()); break;
      case 8: Write(w, tag, fs.ReceiptSlots()); break;
      // Shares the body of 10; each element still carries the number that was asked for, because
      // tag is passed on.
      case 9:
      case 10: Write(w, tag, xreportIndex); break;
      case 11: Write__(w, tag, x, XReport::CURRENT_RECEIPT_INDEX); break;
      case 12: Write__(w, tag, x, XReport::ALLOCATED_ZREPORT_COUNT); break;
      case 13: Write__(w, tag, x, XReport::ALLOCATED_RECEIPT_COUNT); break;
      case 14: Write__(w, tag, x, XReport::BORROWED_RECEIPT_FILES_COUNT); break;
      // The pairs here come from the ACCUMULATOR fields; WriteZReportInfo sends the TOTAL fields
      // under the same three tags.
      case 0x80:
        WritePair(w, tag, x, XReport::CASH_ACCUMULATOR_SALE, XReport::CASH_ACCUMULATOR_REFUND, inner, work);
        break;
      case 0x81:
        WritePair(w, tag, x, XReport::CARD_ACCUMULATOR_SALE, XReport::CARD_ACCUMULATOR_REFUND, inner, work);
        break;
      case 0x82:
        WritePair(w, tag, x, XReport::VAT_ACCUMULATOR_SALE, XReport::VAT_ACCUMULATOR_REFUND, inner, work);
        break;
      default: break;
    }
  });
}

void WriteZReportInfo(Writer& w, std::span<const std::uint8_t> tags, std::int16_t offset, std::int16_t count,
                      std::span<const std::uint8_t> terminalID, const XReport& x, Writer& inner,
                      std::span<std::uint8_t> work) {
  // Used for the times that may be unset: a report without a close time yields no tag 3, and the
  // other tags are unaffected.
  const auto timeIfSet = [&](std::uint8_t tag, Field f) {
    if (!datetime::IsNull(x, f)) Write__(w, tag, x, f);
  };
  ForEachTag(tags, offset, count, [&](std::uint8_t tag) {
    switch (tag) {
      case 1: Write_(w, tag, terminalID); break;
      case 2: timeIfSet(tag, XReport::OPEN_TIME); break;
      case 3: timeIfSet(tag, XReport::CLOSE_TIME); break;
      // Counts and sequence numbers have no null test, so a zero is sent like any other value.
      case 4: Write__(w, tag, x, XReport::TOTAL_SALE_COUNT); break;
      case 5: Write__(w, tag, x, XReport::TOTAL_REFUND_COUNT); break;
      case 6: Write__(w, tag, x, XReport::LAST_RECEIPT_SEQ); break;
      case 7: timeIfSet(tag, XReport::ACKNOWLEDGED_TIME); break;
      case 8: Write__(w, tag, x, XReport::FIRST_RECEIPT_SEQ); break;
      case 0x80: WritePair(w, tag, x, XReport::TOTAL_CASH_SALE, XReport::TOTAL_CASH_REFUND, inner, work); break;
      case 0x81: WritePair(w, tag, x, XReport::TOTAL_CARD_SALE, XReport::TOTAL_CARD_REFUND, inner, work); break;
      case 0x82: WritePair(w, tag, x, XReport::TOTAL_VAT_SALE, XReport::TOTAL_VAT_REFUND, inner, work); break;
      default: break;
    }
  });
}

void WriteReceiptInfo(Writer& w, std::span<const std::uint8_t> tags, std::int16_t offset, std::int16_t count,
                      std::span<const std::uint8_t> terminalID, const Receipt& r) {
  // Every element here is a plain field, so no inner writer is passed in, and tags from 0x80 up
  // are skipped.
  ForEachTag(tags, offset, count, [&](std::uint8_t tag) {
    switch (tag) {
      case 1: Write_(w, tag, terminalID); break;
      case 2: Write__(w, tag, r, Receipt::RECEIPT_SEQ); break;
      // Unlike the report times, TIME is written without a null test.
      case 3: Write__(w, tag, r, Receipt::TIME); break;
      case 4: Write__(w, tag, r, Receipt::FISCAL_SIGN); break;
      case 5: Write__(w, tag, r, Receipt::TYPE); break;
      case 6: Write__(w, tag, r, Receipt::OPERATION); break;
      case 7: Write__(w, tag, r, Receipt::RECEIVED_CASH); break;
      case 8: Write__(w, tag, r, Receipt::RECEIVED_CARD); break;
      case 9: Write__(w, tag, r, Receipt::TOTAL_VAT); break;
      case 10: Write__(w, tag, r, Receipt::ITEMS_COUNT); break;
      // 11 and 13 have no case, so asking for them adds nothing.
      case 12: Write__(w, tag, r, Receipt::CIPHER_KEY); break;
      // The 32 bytes take 34 of the 248 with their header, so the order of the wanted tags can
      // decide which later elements still fit.
      case 14: Write__(w, tag, r, Receipt::EXTRA); break;
      case 15: Write__(w, tag, r, Receipt::ITEMS_HASH); break;
      default: break;
    }
  });
}

}  // namespace orvane::fiscal_drive_emulator::applet::applet0400::tlv_write_helper
