/*
 * Turns each applet operation into one command, one answer and one typed result. An operation
 * picks the instruction and parameter bytes and calls Send, which builds the command; Exchange
 * then logs it, transmits it and checks the status word. The checked answer goes through Done,
 * DataOf, DecodeInfo or DecodeFile, depending on whether the caller needs nothing, the bytes, the
 * record or both; a few short answers are read in place. The operations share only the card
 * pointer and the logging switch, and keep no result between calls.
 */
#include "orvane/common/lib/applet/applet0400/applet0400.h"

#include <algorithm>
#include <string>

#include "orvane/common/lib/applet/applet0400/commands.h"
#include "orvane/common/lib/applet/applet0400/logmask/logmask.h"
#include "orvane/common/lib/applet/applet0400/sw/sw.h"
#include "orvane/common/lib/bcd/bcd.h"
#include "orvane/common/lib/bcd/packed_time.h"
#include "orvane/common/lib/logger/logger.h"
#include "orvane/common/lib/tlv/tlv.h"

namespace orvane::common::lib::applet::applet0400 {
namespace {

using namespace commands;  // NOLINT: the command bytes

// The largest sequence number a BCD8 holds (16 digits).
constexpr std::uint64_t kMaxSeq = 9999999999999999ULL;

// Going through the unsigned type keeps the bit pattern of a negative index: 300 (0x012C) gives 01
// and 2C, -2 (0xFFFE) gives FF and FE.
std::uint8_t High(std::int16_t index) { return static_cast<std::uint8_t>(static_cast<std::uint16_t>(index) >> 8); }
std::uint8_t Low(std::int16_t index) { return static_cast<std::uint8_t>(index); }

// The index bytes followed by `record`.
Bytes WithIndex(std::int16_t index, ByteView record) {
  // With an empty record the result is just the two index bytes, which is what the dump commands
  // send. The index counts towards the data limit, so a record can have at most 253 bytes.
  Bytes data(2 + record.size());
  data[0] = High(index);
  data[1] = Low(index);
  std::copy(record.begin(), record.end(), data.begin() + 2);
  return data;
}

// The text form of a command whose data must not be logged: the header, Lc and one "**" per
// data byte.
std::string MaskedString(const smartcard::CommandAPDU& command) {
  return logmask::Masked(command, logmask::CommandData(command), [](std::span<const std::uint8_t> b) {
    return smartcard::CommandAPDU(b.begin(), b.end()).String();
  });
}

// The text form of an answer, with the cipher key of a registration or receipt-info answer
// shown as zero bytes.
std::string AnswerString(const smartcard::CommandAPDU& command, const smartcard::ResponseAPDU& answer) {
  // The instruction is the second byte, so the size test has to come before it is read. Answers to
  // other instructions are logged as they are.
  if (command.size() < 2 || (command[1] != kInsReceiptRegister && command[1] != kInsGetReceiptInfo)) {
    return answer.String();
  }
  return logmask::Zeroed(answer, logmask::CipherKeys(answer.Data()), [](std::span<const std::uint8_t> b) {
    return smartcard::ResponseAPDU(b.begin(), b.end()).String();
  });
}

// Adds the operation's context at the operation's own site.
errors::Error WithContext(const errors::Error& err, const errors::Site& context) {
  // The site travels down from the operation, so the call log points there and not at the shared
  // helpers.
  return errors::Errorsfl(err, context.location, context.format);
}

// The one container of an answer, decoded by its record decoder (unknown tags dropped).
template <class T>
errors::Result<T> DecodeContainer(ByteView data, std::uint8_t tag, types::Unmarshal<T> unmarshal) {
  // The checks run from outside in: the bytes must decode, there must be exactly one element, and
  // its tag must match before its children are read. Only the count check makes front() valid.
  auto tvs = tlv::Decode(data);
  if (!tvs) return errors::Errorsf(tvs.error(), "failed to decode tlv struct");
  if (tvs->size() != 1) return errors::Errorf("found %v tlv structs, 1 struct expected", tvs->size());
  const tlv::TV& tv = tvs->front();
  if (tv.Tag != tag) return errors::Errorf("found tlv %02x tag, but expected %02x", tv.Tag, tag);
  // The decoder needs somewhere to put unknown tags; the collection is dropped on return, so they
  // cause no failure here.
  tlv::UTags unknown = tlv::NewUTags();
  T record{};
  // The decoder may stop halfway and leave the record partly filled. TRY returns the error at that
  // point, so a partial record never reaches the caller.
  TRY(unmarshal(tv.TVs, tv.Tag, unknown, record));
  return record;
}

// A failed exchange gives empty Data and the error in Record. Otherwise the bytes are copied
// whatever the decoding result, so the caller can still store or inspect an answer that did not
// decode.
template <class T>
DataAnswer<T> DecodeFile(errors::Result<smartcard::ResponseAPDU> answer, std::uint8_t tag,
                         types::Unmarshal<T> unmarshal) {
  if (!answer) return {{}, std::unexpected(std::move(answer).error())};
  const auto data = answer->Data();
  return {Bytes(data.begin(), data.end()), DecodeContainer(data, tag, unmarshal)};
}

// Like DecodeFile but without the bytes: when decoding fails, only the error is left.
template <class T>
errors::Result<T> DecodeInfo(errors::Result<smartcard::ResponseAPDU> answer, std::uint8_t tag,
                             types::Unmarshal<T> unmarshal) {
  if (!answer) return std::unexpected(std::move(answer).error());
  return DecodeContainer(answer->Data(), tag, unmarshal);
}

// Hands on the data without looking at its length or content, so an answer holding only the status
// word succeeds with an empty result.
errors::Result<Bytes> DataOf(errors::Result<smartcard::ResponseAPDU> answer) {
  if (!answer) return std::unexpected(std::move(answer).error());
  const auto data = answer->Data();
  return Bytes(data.begin(), data.end());
}

// Drops any answer data; the status word has already been checked in Exchange.
errors::Result<void> Done(errors::Result<smartcard::ResponseAPDU> answer) {
  if (!answer) return std::unexpected(std::move(answer).error());
  return {};
}

}  // namespace

// The command is logged before it is sent, so it is in the log even when the card then fails. The
// answer is logged before its status word is judged, so refusals are logged too.
errors::Result<smartcard::ResponseAPDU> AppletImpl::Exchange(const smartcard::CommandAPDU& command,
                                                             const errors::Site& context, bool secret) {
  if (logging_) logger::Debugf(">> %s", secret ? MaskedString(command) : command.String());
  auto answer = card_->TransmitAPDU(command);
  if (!answer) return std::unexpected(std::move(answer).error());
  if (logging_) logger::Debugf("<< %s", AnswerString(command, *answer));
  // SW() needs two bytes, so short answers must leave before the next line. Response is called
  // only for its error, which relies on it rejecting such an answer.
  if (answer->size() < 2) return WithContext(smartcard::Response(*answer).error(), context);
  if (answer->SW() != sw::SW_NO_ERROR) return errors::Errorsfl(NewSW(answer->SW()), context.location, context.format);
  return answer;
}

// Such a command has no data to hide, so it is never marked secret.
errors::Result<smartcard::ResponseAPDU> AppletImpl::Send(std::uint8_t ins, std::uint8_t p1, std::uint8_t p2,
                                                         errors::Site context) {
  return Exchange(smartcard::Command1(kCLA, ins, p1, p2), context, false);
}

errors::Result<smartcard::ResponseAPDU> AppletImpl::Send(std::uint8_t ins, std::uint8_t p1, std::uint8_t p2,
                                                         ByteView data, errors::Site context, bool secret) {
  // Checked before the command is built, so oversized data never reaches the card. This error does
  // not pass through Exchange and needs its context added here.
  if (data.size() > kMaxData) {
    return WithContext(errors::Errorf("command data size %v exceeds %v bytes", data.size(), kMaxData), context);
  }
  return Exchange(smartcard::Command3(kCLA, ins, p1, p2, data), context, secret);
}

errors::Result<void> AppletImpl::Ack(ByteView data) { return Done(Send(kInsAck, 0x00, 0x00, data, "failed to ack")); }

// A missing index and index 0 produce the same parameter bytes, 00 00, so the card cannot tell
// them apart.
errors::Result<void> AppletImpl::AckFast(ByteView data, std::optional<std::int16_t> index) {
  const std::int16_t i = index.value_or(0);
  return Done(Send(kInsAck, High(i), Low(i), data, "failed to ack"));
}

errors::Result<void> AppletImpl::CloseZReport(TimePoint t) {
  const bcd::PackedTime packed = bcd::PackTime(t);
  return Done(Send(kInsZReport, kZReportClose, 0x00, packed, "failed to close zreport"));
}

// P1 selects the kind of record here, so the index travels in the data and not in P1 and P2 as it
// does for the file commands.
errors::Result<Bytes> AppletImpl::DumpFReport(std::int16_t index) {
  return DataOf(Send(kInsRecord, kDumpFReport, 0x00, WithIndex(index, {}), "failed to dump freport"));
}

errors::Result<Bytes> AppletImpl::DumpPublicKey() {
  return DataOf(Send(kInsRecord, kDumpPublicKey, 0x00, "failed to dump public key"));
}

errors::Result<Bytes> AppletImpl::DumpReceipt(std::int16_t index) {
  return DataOf(Send(kInsRecord, kDumpReceipt, 0x00, WithIndex(index, {}), "failed to dump receipt"));
}

errors::Result<Bytes> AppletImpl::DumpXReport(std::int16_t index) {
  return DataOf(Send(kInsRecord, kDumpXReport, 0x00, WithIndex(index, {}), "failed to dump xreport"));
}

// P1 selects which record the shared info instruction returns. The container tag and the decoder
// must belong to that same record, or the tag check refuses the answer.
errors::Result<FiscalMemoryInfo> AppletImpl::GetFiscalMemoryInfo(ByteView tags) {
  return DecodeInfo(Send(kInsGetInfo, kGetFiscalMemoryInfo, 0x00, tags, "failed to get fiscal memory info"),
                    fiscal_memory_info::kTag, &fiscal_memory_info::UnmarshalTLV);
}

errors::Result<Info> AppletImpl::GetInfo(ByteView tags) {
  return DecodeInfo(Send(kInsGetInfo, kGetInfo, 0x00, tags, "failed to get info"), info::kTag, &info::UnmarshalTLV);
}

DataAnswer<ReceiptFile> AppletImpl::GetReceiptFile(std::int16_t index) {
  return DecodeFile(Send(kInsGetReceiptFile, High(index), Low(index), "failed to get receipt file"),
                    receipt_file::kTag, &receipt_file::UnmarshalTLV);
}

// Uses the same instruction as the lookup by index. With parameters 00 00 and no data the command
// asks for index 0; the eight data bytes make it a lookup by sequence number.
DataAnswer<ReceiptFile> AppletImpl::GetReceiptFileBySeq(std::uint64_t seq) {
  // Eight packed bytes hold 16 digits, so 10000000000000000 is the first value refused. The test
  // must precede the conversion, which has no room for a 17th digit.
  if (seq > kMaxSeq) {
    return {{}, WithContext(errors::Errorf("receipt seq value %v exceeds %v", seq, kMaxSeq),
                            "failed to get receipt file by seq")};
  }
  const bcd::BCD8 b = bcd::NewBCD8fromLong(seq);
  return DecodeFile(Send(kInsGetReceiptFile, 0x00, 0x00, b, "failed to get receipt file by seq"), receipt_file::kTag,
                    &receipt_file::UnmarshalTLV);
}

errors::Result<ReceiptInfo> AppletImpl::GetReceiptInfo(std::int16_t index, ByteView tags) {
  return DecodeInfo(Send(kInsGetReceiptInfo, High(index), Low(index), tags, "failed to get receipt info"),
                    receipt_info::kTag, &receipt_info::UnmarshalTLV);
}

errors::Result<std::vector<std::int16_t>> AppletImpl::GetUnackowledgedZReportsIndexes() {
  auto answer = Send(kInsGetInfo, kGetUnacknowledgedZReportsIndexes, 0x00,
                     "failed to get unacknowledged zreport indexes");
  if (!answer) return std::unexpected(std::move(answer).error());
  const auto data = answer->Data();
  // A two-byte count (not read), then up to 16 indexes of two bytes each.
  if (data.size() < 2 || data.size() > 34 || data.size() % 2 != 0) {
    return errors::Errorf("bad zreports indexes data length");
  }
  std::vector<std::int16_t> indexes;
  indexes.reserve((data.size() - 2) / 2);
  // Reverses High and Low: data 00 02 00 05 01 2C gives 5 and 300, and FF FE gives -2. How many
  // indexes come back depends on the length alone.
  for (std::size_t i = 2; i < data.size(); i += 2) indexes.push_back(static_cast<std::int16_t>(data[i] << 8 | data[i + 1]));
  return indexes;
}

errors::Result<std::uint16_t> AppletImpl::GetVersion() {
  // Kept in a variable because both a failed exchange and a too short answer report the same
  // context.
  const errors::Site context("failed to get version");
  auto answer = Send(kInsGetInfo, kGetVersion, 0x00, context);
  if (!answer) return std::unexpected(std::move(answer).error());
  const auto data = answer->Data();
  if (data.size() < 2) {
    return WithContext(errors::Errorf("invalid version data size %d, it shouldn't be less %v", data.size(), 2), context);
  }
  // High byte first: 04 01 becomes 0x0401. Further bytes are ignored.
  return static_cast<std::uint16_t>(data[0] << 8 | data[1]);
}

DataAnswer<ZReportFile> AppletImpl::GetZReportFile(std::int16_t index) {
  return DecodeFile(Send(kInsGetZReportFile, High(index), Low(index), "failed to get zreport file"),
                    zreport_file::kTag, &zreport_file::UnmarshalTLV);
}

errors::Result<ZReportInfo> AppletImpl::GetZReportInfo(std::int16_t index, ByteView tags) {
  return DecodeInfo(Send(kInsGetZReportInfo, High(index), Low(index), tags, "failed to get zreport info"),
                    zreport_info::kTag, &zreport_info::UnmarshalTLV);
}

// Differs from CloseZReport only in P1 and the context text; both send the time in packed form.
errors::Result<void> AppletImpl::OpenZReport(TimePoint t) {
  const bcd::PackedTime packed = bcd::PackTime(t);
  return Done(Send(kInsZReport, kZReportOpen, 0x00, packed, "failed to open zreport"));
}

errors::Result<void> AppletImpl::POSAuth(ByteView data) {
  // The secret flag masks the data in the command log; without it the authentication bytes would
  // be written out in full.
  return Done(Send(kInsPOS, kPOSAuth, 0x00, data, "failed to pos auth", /*secret=*/true));
}

errors::Result<Bytes> AppletImpl::POSChallenge() {
  return DataOf(Send(kInsPOS, kPOSChallenge, 0x00, "failed to get pos challenge"));
}

errors::Result<void> AppletImpl::POSLock(ByteView key) {
  // The data is the key itself, so this call needs the secret flag as well.
  return Done(Send(kInsPOS, kPOSLock, 0x00, key, "failed to set pos lock", /*secret=*/true));
}

// An error in Record does not by itself mean that the drive refused the receipt. If Data is not
// empty, the status word was 90 00 and only the decoding failed, so callers should look at Data
// before treating the registration as failed.
DataAnswer<FiscalSignInfo> AppletImpl::RegisterReceipt(ByteView totalBlock) {
  return DecodeFile(Send(kInsReceiptRegister, 0x00, 0x00, totalBlock, "failed to register receipt"),
                    fiscal_sign_info::kTag, &fiscal_sign_info::UnmarshalTLV);
}

errors::Result<Bytes> AppletImpl::SignedChallengeAuth(ByteView challenge) {
  return DataOf(Send(kInsSignedChallengeAuth, 0x00, 0x00, challenge, "failed to get signed auth challenge"));
}

errors::Result<std::uint8_t> AppletImpl::SwitchMode(ByteView data) {
  const errors::Site context("failed to switch mode");
  auto answer = Send(kInsSwitchMode, 0x00, 0x00, data, context);
  if (!answer) return std::unexpected(std::move(answer).error());
  const auto mode = answer->Data();
  // An answer with a good status word may still carry no data, so this test must come before the
  // first byte is read.
  if (mode.empty()) return WithContext(errors::Errorf("invalid mode data size %d, it shouldn't be less %v", 0, 1), context);
  return mode[0];
}

errors::Result<void> AppletImpl::Sync(ByteView data) { return Done(Send(kInsSync, 0x00, 0x00, data, "failed to sync")); }

// The three write operations differ only in P1 and the context text. A record over 253 bytes is
// refused by the size check in Send, because the index takes two of the bytes.
errors::Result<void> AppletImpl::WriteDumpFReport(std::int16_t index, ByteView record) {
  return Done(Send(kInsRecord, kWriteFReport, 0x00, WithIndex(index, record), "failed to write dump freport"));
}

errors::Result<void> AppletImpl::WriteDumpReceipt(std::int16_t index, ByteView record) {
  return Done(Send(kInsRecord, kWriteReceipt, 0x00, WithIndex(index, record), "failed to write dump receipt"));
}

errors::Result<void> AppletImpl::WriteDumpXReport(std::int16_t index, ByteView record) {
  return Done(Send(kInsRecord, kWriteXReport, 0x00, WithIndex(index, record), "failed to write dump xreport"));
}

}  // namespace orvane::common::lib::applet::applet0400
