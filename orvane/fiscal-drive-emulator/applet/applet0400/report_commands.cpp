// The commands for the drive's state and its fiscal records: GET INFO, fiscal memory info, the
// unacknowledged Z-reports, Z-report open and close, Z-report info and file, receipt
// registration, receipt info and receipt file.
//
// Indexes. A Z-report index is the distance back from the current X-report slot (0 the current
// record). A receipt index counts unacknowledged receipts (TIME set, ACKNOWLEDGED_TIME null)
// backwards from a start slot. The file answers carry the absolute slot, which the host passes
// back with the acknowledgement.
//
// Files. A Z-report file is container A4: 01 terminal id, 02 CLOSE_TIME, 05 slot, 03 signature
// of the 84 plaintext bytes (X-report bytes 96..179), 04 AES of 12 random bytes and the
// plaintext (96). A receipt file is container A5: 01 terminal id, 02 RECEIPT_SEQ, 06 slot,
// 03 signature of the 140 plaintext bytes (receipt bytes 0..139), 04 AES of 4 random bytes and
// the plaintext (144), 05 TYPE. Every request draws fresh random bytes.
#include "orvane/fiscal-drive-emulator/applet/applet0400/applet0400.h"
#include "orvane/fiscal-drive-emulator/applet/applet0400/bcd8/bcd8.h"
#include "orvane/fiscal-drive-emulator/applet/applet0400/command_util.h"
#include "orvane/fiscal-drive-emulator/applet/applet0400/datetime/datetime.h"
#include "orvane/fiscal-drive-emulator/applet/applet0400/tlv_write_helper/tlv_write_helper.h"
#include "orvane/fiscal-drive-emulator/device/device.h"
#include "orvane/fiscal-drive-emulator/mem/mem.h"

namespace orvane::fiscal_drive_emulator::applet::applet0400 {

using bufferable::Field;
using bufferable::ReadByte;
using bufferable::ReadShort;
using command::AnswerContainer;
using command::CheckedIndex;
using command::Copy;
using command::DefaultTags;
using command::RequireLength;
using command::SetShort;
using command::SIGNATURE_SIZE;
using javacard::framework::APDU;
using javacard::framework::ArrayCompare;
using javacard::framework::ISOException;
using javacard::lang::CheckBounds;
using records::Receipt;
using records::XReport;

namespace {

// Bounds the index answer to 2 + 2 * 16 = 34 bytes.
constexpr std::int16_t MAX_UNACK_ZREPORTS = 16;
// Equals the length of EXTRA, so the longest registration is 68 + 32 = 100 bytes and stops just
// before RECEIPT_SEQ.
constexpr std::int16_t MAX_EXTRA = 32;
// Lets a bare time argument be read through a view and a field, as the datetime functions expect.
constexpr Field TIME_ARGUMENT{0, 8};

// Default tag lists.
constexpr std::initializer_list<std::uint8_t> INFO_TAGS = {0x01, 0x0A, 0x03, 0x04, 0x05, 0x08, 0x09, 0x80, 0x06};
constexpr std::initializer_list<std::uint8_t> FISCAL_MEMORY_TAGS = {0x01, 0x02, 0x03, 0x04, 0x80,
                                                                     0x81, 0x82, 0x05, 0x06};
constexpr std::initializer_list<std::uint8_t> ZREPORT_TAGS = {0x01, 0x02, 0x03, 0x04, 0x05, 0x80,
                                                               0x81, 0x82, 0x08, 0x06, 0x07};
constexpr std::initializer_list<std::uint8_t> RECEIPT_TAGS = {0x01, 0x02, 0x03, 0x04, 0x05,
                                                               0x06, 0x07, 0x08, 0x09, 0x0A};
constexpr std::initializer_list<std::uint8_t> REGISTRATION_TAGS = {0x01, 0x02, 0x03, 0x04, 0x0C};

// The previous receipt slot of a backwards walk over `count` slots.
std::int16_t Previous(std::int16_t slot, std::int16_t count) {
  // The slots form a ring: with count 5, slot 3 gives 2 and slot 0 gives 4.
  return slot > 0 ? static_cast<std::int16_t>(slot - 1) : static_cast<std::int16_t>(count - 1);
}

// The TIME test keeps out slots without a receipt, whose ACKNOWLEDGED_TIME may be null as well.
bool Unacknowledged(const Receipt& r) {
  return !datetime::IsNull(r, Receipt::TIME) && datetime::IsNull(r, Receipt::ACKNOWLEDGED_TIME);
}

}  // namespace

void App::getInfo(std::uint8_t, std::uint8_t, std::int16_t lc, APDU& apdu, std::int16_t off) {
  Bytes& buffer = apdu.GetBuffer();
  if (cplc.empty()) {  // once per applet life: the card's CPLC data
    // The CPLC bytes are laid over the start of the APDU buffer, where they may cover the
    // requested tag list. The list is therefore parked in tempBuffer0 and put back afterwards.
    if (lc != 0) Copy(buffer, off, tempBuffer0, 0, lc);
    const auto data = device::CPLCData();
    std::copy(data.begin(), data.end(), buffer.begin());
    // The array is filled before it becomes cplc, so if the allocation raises, cplc stays empty
    // and the next request tries again.
    Bytes copy = mem::NVM().New(static_cast<std::int16_t>(data.size()));
    std::copy(data.begin(), data.end(), copy.begin());
    cplc = std::move(copy);
    if (lc != 0) Copy(tempBuffer0, 0, buffer, off, lc);
  }
  DefaultTags(buffer, off, lc, INFO_TAGS);
  FiscalMemory& fm = *fiscalMemory;
  tlv_write_helper::InfoSources s;
  s.Version = APPLICATION_VERSION;
  s.Patch = 0;
  s.TerminalID = fm.TerminalID;
  s.CPLC = cplc;
  s.SyncChallenge = fm.SyncChallenge;
  s.Locked = fm.Locked;
  s.PosLockSet = fm.PosLockSet;
  // PosAuthState may be empty, so its size is tested before the element is read.
  s.PosAuth = !fm.PosAuthState.empty() && fm.PosAuthState[0];
  s.Mode = Mode();
  // The answer grows in tempBuffer0 and not in the APDU buffer, because the writer still reads the
  // tag list from there.
  tlvw0.Init(tempBuffer0, 0, tlv::CONTENT_LIMIT);
  tlv_write_helper::WriteInfo(tlvw0, buffer, off, lc, s, tlvw1, tempBuffer1);
  AnswerContainer(apdu, command::TAG_INFO, tempBuffer0, tlvw0.GetLength());
}

void App::getFiscalMemoryInfo(std::uint8_t, std::uint8_t, std::int16_t lc, APDU& apdu, std::int16_t off) {
  FiscalMemory& fm = *fiscalMemory;
  fm.LoadCurrentXReport(NvmXReport);
  DefaultTags(apdu.GetBuffer(), off, lc, FISCAL_MEMORY_TAGS);
  tlvw0.Init(tempBuffer0, 0, tlv::CONTENT_LIMIT);
  tlv_write_helper::WriteFReport(tlvw0, apdu.GetBuffer(), off, lc, fm.TerminalID, NvmXReport, fm.XReportIndex,
                                 *fm.FileSystem, tlvw1, tempBuffer1);
  AnswerContainer(apdu, command::TAG_FISCAL_MEMORY_INFO, tempBuffer0, tlvw0.GetLength());
}

void App::getUnackZReportsIndexes(std::uint8_t, std::uint8_t, std::int16_t, APDU& apdu, std::int16_t) {
  FiscalMemory& fm = *fiscalMemory;
  Bytes& buffer = apdu.GetBuffer();
  fm.LoadCurrentXReport(NvmXReport);
  std::int16_t count = 0;
  // d is the distance back from the current slot, the same index that Z-report info and file take.
  // The walk goes from the nearest slot outwards and ends after slot 0 or at 16 hits, whichever
  // comes first.
  for (std::int16_t d = 0; fm.XReportIndex - d >= 0 && count < MAX_UNACK_ZREPORTS; d++) {
    const auto slot = static_cast<std::int16_t>(fm.XReportIndex - d);
    // A slot that cannot be loaded is passed over and does not end the walk.
    if (fm.LoadXReport(NvmXReport, slot, NvmXReportN) == -1) continue;
    // A null CLOSE_TIME rules out a report that is still open as well as a slot that holds none.
    if (datetime::IsNull(NvmXReportN, XReport::CLOSE_TIME) || !datetime::IsNull(NvmXReportN, XReport::ACKNOWLEDGED_TIME)) {
      continue;
    }
    // With current slot 7 and hits in slots 6 and 4, bytes 2..3 get 1 and bytes 4..5 get 3; the
    // count 2 then goes into bytes 0..1, and the answer is 6 bytes long.
    SetShort(buffer, static_cast<std::int16_t>(2 + 2 * count), d);
    count++;
  }
  SetShort(buffer, 0, count);
  apdu.SetOutgoingAndSend(0, static_cast<std::int16_t>(2 + 2 * count));
}

// Takes the time from the command data, checks it and leaves the state change to the fiscal
// memory; success has no answer data. Any raise here skips the line in Process that clears the POS
// authentication, so the command can be repeated without a new one.
void App::openZReport(std::uint8_t, std::uint8_t, std::int16_t lc, APDU& apdu, std::int16_t off) {
  RequireLength(lc, TIME_ARGUMENT.length);
  std::fill_n(tempBuffer1.begin(), TIME_ARGUMENT.length, 0);
  Copy(apdu.GetBuffer(), off, tempBuffer1, 0, TIME_ARGUMENT.length);
  // The view points into tempBuffer1, so that buffer must stay untouched until OpenZReport
  // returns; the fiscal memory is handed tempBuffer0 instead.
  tmpBuf.Set__(tempBuffer1, 0, TIME_ARGUMENT.length);
  if (!datetime::IsValid(tmpBuf, TIME_ARGUMENT)) ISOException::throwIt(sw::INVALID_DATETIME);
  const sw::SW result = fiscalMemory->OpenZReport(tmpBuf, TIME_ARGUMENT, tempBuffer0, 0);
  if (result != sw::SW_NO_ERROR) ISOException::throwIt(result);
}

// Follows the same path as openZReport, with the same split: the argument in tempBuffer1,
// tempBuffer0 for the fiscal memory.
void App::closeZReport(std::uint8_t, std::uint8_t, std::int16_t lc, APDU& apdu, std::int16_t off) {
  RequireLength(lc, TIME_ARGUMENT.length);
  std::fill_n(tempBuffer1.begin(), TIME_ARGUMENT.length, 0);
  Copy(apdu.GetBuffer(), off, tempBuffer1, 0, TIME_ARGUMENT.length);
  tmpBuf.Set__(tempBuffer1, 0, TIME_ARGUMENT.length);
  if (!datetime::IsValid(tmpBuf, TIME_ARGUMENT)) ISOException::throwIt(sw::INVALID_DATETIME);
  const sw::SW result = fiscalMemory->CloseZReport(tmpBuf, TIME_ARGUMENT, tempBuffer0, 0);
  if (result != sw::SW_NO_ERROR) ISOException::throwIt(result);
}

void App::getZReportInfo(std::uint8_t p1, std::uint8_t p2, std::int16_t lc, APDU& apdu, std::int16_t off) {
  const std::int16_t index = CheckedIndex(p1, p2);
  FiscalMemory& fm = *fiscalMemory;
  fm.LoadCurrentXReport(NvmXReport);
  // The subtraction can go below zero, e.g. index 5 with current slot 3 asks for slot -2. Whether
  // a slot exists is left to LoadXReport, whose -1 becomes NOT_FOUND.
  if (fm.LoadXReport(NvmXReport, static_cast<std::int16_t>(fm.XReportIndex - index), NvmXReportN) == -1) {
    ISOException::throwIt(sw::NOT_FOUND);
  }
  // No test of OPEN_TIME or CLOSE_TIME comes before this, so info, unlike the file, is also given
  // for a report that is still open.
  DefaultTags(apdu.GetBuffer(), off, lc, ZREPORT_TAGS);
  tlvw0.Init(tempBuffer0, 0, tlv::CONTENT_LIMIT);
  tlv_write_helper::WriteZReportInfo(tlvw0, apdu.GetBuffer(), off, lc, fm.TerminalID, NvmXReportN, tlvw1, tempBuffer1);
  AnswerContainer(apdu, command::TAG_ZREPORT_INFO, tempBuffer0, tlvw0.GetLength());
}

void App::getZReportFile(std::uint8_t p1, std::uint8_t p2, std::int16_t, APDU& apdu, std::int16_t) {
  const std::int16_t index = CheckedIndex(p1, p2);
  FiscalMemory& fm = *fiscalMemory;
  fm.LoadCurrentXReport(NvmXReport);
  const std::int16_t slot = fm.LoadXReport(NvmXReport, static_cast<std::int16_t>(fm.XReportIndex - index), NvmXReportN);
  if (slot == -1) ISOException::throwIt(sw::NOT_FOUND);
  // The order decides the status: a record with both times null is reported as not opened, not as
  // not closed.
  if (datetime::IsNull(NvmXReportN, XReport::OPEN_TIME)) ISOException::throwIt(sw::ZREPORT_IS_NOT_OPENED);
  if (datetime::IsNull(NvmXReportN, XReport::CLOSE_TIME)) ISOException::throwIt(sw::ZREPORT_IS_NOT_CLOSED);

  const std::span<std::uint8_t> record = NvmXReportN.GetBuffer();
  const auto plainOff = bufferable::Position(NvmXReportN, XReport::ZREPORT_FILE);
  const std::int16_t random = XReport::ZREPORT_FILE_RANDOM_SIZE;
  const std::int16_t padded = XReport::ZREPORT_FILE_PADDED_SIZE;
  // tempBuffer1 is laid out as signature, 12 random bytes, 84 plaintext bytes. The last two make
  // the 96 bytes to encrypt, six whole cipher blocks. The signature covers the plaintext alone, so
  // a reader must drop the first 12 decrypted bytes before verifying it.
  fm.Crypto->Sign(record, plainOff, XReport::ZREPORT_FILE_SIZE, tempBuffer1, 0);
  fm.Crypto->Random(tempBuffer1, SIGNATURE_SIZE, random);
  Copy(record, plainOff, tempBuffer1, SIGNATURE_SIZE + random, XReport::ZREPORT_FILE_SIZE);
  Bytes& buffer = apdu.GetBuffer();
  // The ciphertext goes into the APDU buffer because tempBuffer1 still holds the signature and
  // tempBuffer0 is about to take the answer. This overwrites the request, whose index has already
  // been read.
  fm.Crypto->Encrypt(tempBuffer1, SIGNATURE_SIZE, buffer, 0, padded);

  tlvw0.Init(tempBuffer0, 0, tlv::CONTENT_LIMIT);
  tlvw0.Write_(0x01, fm.TerminalID);
  tlvw0.Write__(0x02, NvmXReportN, XReport::CLOSE_TIME);
  tlvw0.Write(0x05, slot);
  tlvw0.Write___(0x03, tempBuffer1, 0, SIGNATURE_SIZE);
  tlvw0.Write___(0x04, buffer, 0, padded);
  AnswerContainer(apdu, command::TAG_ZREPORT_FILE, tempBuffer0, tlvw0.GetLength());
}

// Checks the receipt in RAM, looks for an earlier registration of the same one, and calls the
// fiscal memory only if there is none. Both ways end in the same answer writer, reading either the
// stored receipt or the RAM one.
void App::registerReceipt(std::uint8_t, std::uint8_t, std::int16_t lc, APDU& apdu, std::int16_t off) {
  if (lc < Receipt::TOTAL_BLOCK_SIZE || lc > Receipt::TOTAL_BLOCK_SIZE + MAX_EXTRA) {
    ISOException::throwIt(sw::SW_WRONG_LENGTH);
  }
  // Clearing the whole record makes a short EXTRA end in zeros and removes what an earlier command
  // left in the later fields. With lc 70, two EXTRA bytes arrive and the other 30 stay zero.
  std::fill_n(tempBuffer1.begin(), Receipt::SIZE, 0);
  Copy(apdu.GetBuffer(), off, tempBuffer1, 0, lc);
  RamReceipt.Set_(tempBuffer1, 0);
  // All format tests come before the fiscal memory is used, so a receipt refused here changes no
  // fiscal state.
  if (!bcd8::IsValid(RamReceipt, Receipt::RECEIVED_CASH) || !bcd8::IsValid(RamReceipt, Receipt::RECEIVED_CARD) ||
      !bcd8::IsValid(RamReceipt, Receipt::TOTAL_VAT)) {
    ISOException::throwIt(sw::INVALID_BCD);
  }
  if (!datetime::IsValid(RamReceipt, Receipt::TIME)) ISOException::throwIt(sw::INVALID_DATETIME);
  if (ReadByte(RamReceipt, Receipt::TYPE) > fiscalmemory::TYPE_CREDIT) ISOException::throwIt(sw::INVALID_TYPE);
  if (ReadByte(RamReceipt, Receipt::OPERATION) > fiscalmemory::OPERATION_REFUND) {
    ISOException::throwIt(sw::INVALID_OPERATION);
  }

  FiscalMemory& fm = *fiscalMemory;
  fm.LoadCurrentXReport(NvmXReport);
  // Doubles as the search result: if it still points at RamReceipt after the walk, no stored
  // receipt matched.
  const Receipt* answer = &RamReceipt;
  // A repeated registration (the host did not get the first answer) is answered from the
  // stored receipt: same total block, EXTRA aside, and a time not after the last operation.
  const std::int16_t current = ReadShort(NvmXReport, XReport::CURRENT_RECEIPT_INDEX);
  // A time after the last operation cannot be a repeat, so the usual new receipt skips the walk. A
  // current index of -1 means there is no slot to start from.
  if (current != -1 && datetime::IsBeforeEqual(RamReceipt, Receipt::TIME, NvmXReport, XReport::LAST_OPERATION_TIME)) {
    const std::int16_t count = ReadShort(NvmXReport, XReport::ALLOCATED_RECEIPT_COUNT);
    std::int16_t slot = current;
    // At most count steps, so each slot is visited once: with count 4 and current 1 the order is
    // 1, 0, 3, 2.
    for (std::int16_t i = 0; i < count; i++, slot = Previous(slot, count)) {
      if (fm.LoadReceipt(slot, NvmReceipt) == -1) continue;
      // A request that differs only in EXTRA still counts as a repeat; it is answered from the
      // stored receipt and its own EXTRA is not kept.
      if (ArrayCompare(NvmReceipt.GetBuffer(), NvmReceipt.GetOffset(), tempBuffer1, 0, Receipt::TOTAL_BLOCK_SIZE) == 0) {
        answer = &NvmReceipt;
        break;
      }
    }
  }
  // A repeat skips the registration, so it is not counted twice. It still completes normally, and
  // so uses up the POS authentication like a first registration.
  if (answer == &RamReceipt) {
    const sw::SW result = fm.RegisterReceipt(RamReceipt, tempBuffer0, 0);
    if (result != sw::SW_NO_ERROR) ISOException::throwIt(result);
  }

  Bytes& buffer = apdu.GetBuffer();
  // The command data are the receipt and not a tag list, so the length starts at zero to get the
  // fixed default list. The buffer may be overwritten by now, since the receipt was copied to
  // tempBuffer1.
  std::int16_t tags = 0;
  DefaultTags(buffer, off, tags, REGISTRATION_TAGS);
  tlvw0.Init(tempBuffer0, 0, tlv::CONTENT_LIMIT);
  tlv_write_helper::WriteReceiptInfo(tlvw0, buffer, off, tags, fm.TerminalID, *answer);
  AnswerContainer(apdu, command::TAG_RECEIPT_INFO, tempBuffer0, tlvw0.GetLength());
  // Must follow the answer writer, which may read through this view.
  RamReceipt.Dispose();
}

// Returns the slot of the unacknowledged receipt number n, counted from 0, and leaves view on it.
// The start slot is itself a candidate, and a start of -1 means the current one. With count 5,
// current 1 and slots 1 and 4 unacknowledged, n = 1 passes 1 and 0 and returns 4. On -1 the view
// may rest on some other slot and must not be used.
std::int16_t App::lookupReceipt(const XReport& x, std::int16_t start, std::int16_t n, Receipt& view) {
  const std::int16_t current = ReadShort(x, XReport::CURRENT_RECEIPT_INDEX);
  if (current == -1) return -1;
  const std::int16_t count = ReadShort(x, XReport::ALLOCATED_RECEIPT_COUNT);
  std::int16_t slot = start == -1 ? current : start;
  for (std::int16_t i = 0; i < count; i++, slot = Previous(slot, count)) {
    if (fiscalMemory->LoadReceipt(slot, view) == -1 || !Unacknowledged(view)) continue;
    if (n == 0) return slot;
    n--;
  }
  return -1;
}

void App::getReceiptInfo(std::uint8_t p1, std::uint8_t p2, std::int16_t lc, APDU& apdu, std::int16_t off) {
  const std::int16_t index = CheckedIndex(p1, p2);
  FiscalMemory& fm = *fiscalMemory;
  fm.LoadCurrentXReport(NvmXReport);
  // Starts at the current receipt each time and leaves fastSearchStartIndex alone, so info
  // requests do not disturb a running series of file requests.
  if (lookupReceipt(NvmXReport, -1, index, NvmReceipt) == -1) ISOException::throwIt(sw::NOT_FOUND);
  DefaultTags(apdu.GetBuffer(), off, lc, RECEIPT_TAGS);
  tlvw0.Init(tempBuffer0, 0, tlv::CONTENT_LIMIT);
  tlv_write_helper::WriteReceiptInfo(tlvw0, apdu.GetBuffer(), off, lc, fm.TerminalID, NvmReceipt);
  AnswerContainer(apdu, command::TAG_RECEIPT_INFO, tempBuffer0, tlvw0.GetLength());
}

void App::getReceiptFile(std::uint8_t p1, std::uint8_t p2, std::int16_t lc, APDU& apdu, std::int16_t off) {
  // Exactly eight data bytes select the receipt by RECEIPT_SEQ, and P1 and P2 are then ignored.
  // With any other length the data are ignored and P1 and P2 give the index.
  if (lc == Receipt::RECEIPT_SEQ.length) return getReceiptFileByReceiptSeq(lc, apdu, off);
  getReceiptFileByIndex(p1, p2, apdu);
}

void App::getReceiptFileByIndex(std::uint8_t p1, std::uint8_t p2, APDU& apdu) {
  const std::int16_t index = CheckedIndex(p1, p2);
  fiscalMemory->LoadCurrentXReport(NvmXReport);
  // The index counts from the slot the previous file request found, not from the current receipt.
  // After SELECT, index 0 may give slot 6; index 1 then gives the next unacknowledged one behind
  // 6, and index 0 repeats the last file. A host can thus step through a long list without a full
  // walk each time.
  const std::int16_t slot = lookupReceipt(NvmXReport, fastSearchStartIndex[0], index, NvmReceipt);
  // Stored before the test on purpose: a miss stores -1, which makes the next request start from
  // the current receipt again.
  fastSearchStartIndex[0] = slot;
  if (slot == -1) ISOException::throwIt(sw::NOT_FOUND);
  writeReceiptFile(NvmReceipt, slot, apdu);
}

void App::getReceiptFileByReceiptSeq(std::int16_t lc, APDU& apdu, std::int16_t off) {
  RequireLength(lc, Receipt::RECEIPT_SEQ.length);
  FiscalMemory& fm = *fiscalMemory;
  fm.LoadCurrentXReport(NvmXReport);
  const std::int16_t current = ReadShort(NvmXReport, XReport::CURRENT_RECEIPT_INDEX);
  if (current == -1) ISOException::throwIt(sw::NOT_FOUND);
  const std::int16_t count = ReadShort(NvmXReport, XReport::ALLOCATED_RECEIPT_COUNT);
  const Bytes& buffer = apdu.GetBuffer();
  std::int16_t slot = current;
  // Unlike lookupReceipt, this walk also finds acknowledged receipts, and it does not move
  // fastSearchStartIndex.
  for (std::int16_t i = 0; i < count; i++, slot = Previous(slot, count)) {
    // A slot that never held a receipt (TIME null, e.g. a block a compaction gave back) has no
    // file, whatever its zero RECEIPT_SEQ would match.
    if (fm.LoadReceipt(slot, NvmReceipt) == -1 || datetime::IsNull(NvmReceipt, Receipt::TIME)) continue;
    // The wanted number is read straight from the APDU buffer, which stays unchanged until
    // writeReceiptFile runs on a match.
    if (ArrayCompare(NvmReceipt.GetBuffer(), bufferable::Position(NvmReceipt, Receipt::RECEIPT_SEQ), buffer, off,
                     Receipt::RECEIPT_SEQ.length) == 0) {
      return writeReceiptFile(NvmReceipt, slot, apdu);
    }
  }
  ISOException::throwIt(sw::NOT_FOUND);
}

// Builds the file for both ways of selecting a receipt. The receipt must not lie in tempBuffer1,
// as RamReceipt does during a registration, because the signature is written there before the
// plaintext is copied.
void App::writeReceiptFile(const Receipt& receipt, std::int16_t slot, APDU& apdu) {
  FiscalMemory& fm = *fiscalMemory;
  const std::int16_t random = Receipt::FILE_RANDOM_SIZE;
  const std::int16_t padded = Receipt::FILE_PADDED_SIZE;
  fm.Crypto->Sign(receipt.GetBuffer(), receipt.GetOffset(), Receipt::FILE_SIZE, tempBuffer1, 0);
  fm.Crypto->Random(tempBuffer1, SIGNATURE_SIZE, random);
  // Places the plaintext behind the signature and the 4 random bytes, so 4 + 140 = 144 bytes, nine
  // whole cipher blocks, are encrypted from SIGNATURE_SIZE on.
  Copy(receipt.GetBuffer(), receipt.GetOffset(), tempBuffer1, SIGNATURE_SIZE + random, Receipt::FILE_SIZE);
  Bytes& buffer = apdu.GetBuffer();
  fm.Crypto->Encrypt(tempBuffer1, SIGNATURE_SIZE, buffer, 0, padded);

  tlvw0.Init(tempBuffer0, 0, tlv::CONTENT_LIMIT);
  tlvw0.Write_(0x01, fm.TerminalID);
  tlvw0.Write__(0x02, receipt, Receipt::RECEIPT_SEQ);
  tlvw0.Write(0x06, slot);
  tlvw0.Write___(0x03, tempBuffer1, 0, SIGNATURE_SIZE);
  tlvw0.Write___(0x04, buffer, 0, padded);
  // TYPE and RECEIPT_SEQ are also inside the encrypted part; these copies can be read without
  // decrypting it.
  tlvw0.Write__(0x05, receipt, Receipt::TYPE);
  AnswerContainer(apdu, command::TAG_RECEIPT_FILE, tempBuffer0, tlvw0.GetLength());
}

}  // namespace orvane::fiscal_drive_emulator::applet::applet0400
