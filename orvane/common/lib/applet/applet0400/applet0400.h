// The client of the 0400 fiscal applet (applet versions 0x0400 to 0x04FF): one operation per
// applet command (commands.h), each one exchange over a selected card.
//
// Every operation builds its command, sends it with the card's TransmitAPDU and checks the
// status word; only 90 00 succeeds. Failures:
//   - the card's own failure comes back as the same error record, without context;
//   - a status word other than 90 00 comes back as an error record whose root reason is an
//     `SWError` (sw_error.h) and whose call log holds the operation's context ("failed to get
//     info", "failed to register receipt", ...); nothing is retried;
//   - an answer shorter than the status word, or too short for its operation, fails with the
//     operation's context;
//   - data longer than 255 bytes, or a sequence number beyond 16 digits, fails before anything
//     is sent, with the operation's context.
// Answers that carry a record hold exactly one TLV container: a TLV decoding failure has the
// context "failed to decode tlv struct"; "found %v tlv structs, 1 struct expected" and "found
// tlv %02x tag, but expected %02x" carry no context; the record decoder's error comes back as
// it is. Unknown tags in a record are ignored.
//
// Command log: with logging on (`SetLogging`, off when built; the service switches it on at
// trace level) every command is written as ">> %s" and every answer the card gives as "<< %s"
// at debug level, in the text forms of smartcard::CommandAPDU and ResponseAPDU. Secrets are
// written as "*" characters, two per byte (package logmask): the data of the POS lock command
// (the POS secret key) and of the POS authentication command (the X-POS-Auth bytes), and the
// cipher key in the answers of the registration and of the receipt information.
//
// Ownership and lifetime: an `AppletImpl` refers to a card it does not own (the terminal
// layer's), lives for one card transaction and is used by one thread at a time; it never
// selects, deselects, locks or retries. Results are owned by the caller.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "orvane/common/lib/applet/applet0400/fiscal_memory_info/fiscal_memory_info.h"
#include "orvane/common/lib/applet/applet0400/fiscal_sign_info/fiscal_sign_info.h"
#include "orvane/common/lib/applet/applet0400/info/info.h"
#include "orvane/common/lib/applet/applet0400/receipt_file/receipt_file.h"
#include "orvane/common/lib/applet/applet0400/receipt_info/receipt_info.h"
#include "orvane/common/lib/applet/applet0400/sw_error.h"
#include "orvane/common/lib/applet/applet0400/zreport_file/zreport_file.h"
#include "orvane/common/lib/applet/applet0400/zreport_info/zreport_info.h"
#include "orvane/common/lib/errors/errors.h"
#include "orvane/common/lib/smartcard/smartcard.h"

namespace orvane::common::lib::applet::applet0400 {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using TimePoint = std::chrono::system_clock::time_point;

using fiscal_memory_info::FiscalMemoryInfo;
using fiscal_sign_info::FiscalSignInfo;
using info::Info;
using receipt_file::ReceiptFile;
using receipt_info::ReceiptInfo;
using zreport_file::ZReportFile;
using zreport_info::ZReportInfo;

// The answer of an operation that hands on the drive's bytes as well as their record.
template <class T>
struct DataAnswer {
  // The whole answer data (the container with its tag and length, without the status word)
  // whenever the status word was 90 00, also when decoding failed; empty after a failed
  // exchange or status word.
  Bytes Data;
  // The decoded record, or the failure.
  errors::Result<T> Record;
};

// The operations of the client. Index arguments are signed 16-bit; tag lists are the one-byte
// field tags of the record asked for (an empty list is sent as it is).
class Applet {
 public:
  virtual ~Applet() = default;

  // 00 09 00 00: the operator's acknowledgement of one file.
  virtual errors::Result<void> Ack(ByteView data) = 0;
  // 00 09 ih il with the file's index, or 00 09 00 00 without one (then equal to Ack).
  virtual errors::Result<void> AckFast(ByteView data, std::optional<std::int16_t> index) = 0;
  // 00 03 01 00 08 and the packed time.
  virtual errors::Result<void> CloseZReport(TimePoint t) = 0;
  // 00 0A 00 00 02 ih il: the F-report record as stored.
  virtual errors::Result<Bytes> DumpFReport(std::int16_t index) = 0;
  // 00 0A 03 00: the drive's public key (X then Y).
  virtual errors::Result<Bytes> DumpPublicKey() = 0;
  // 00 0A 02 00 02 ih il: the receipt record as stored.
  virtual errors::Result<Bytes> DumpReceipt(std::int16_t index) = 0;
  // 00 0A 01 00 02 ih il: the X-report record as stored.
  virtual errors::Result<Bytes> DumpXReport(std::int16_t index) = 0;
  // 00 00 02 00 and the tags: container A1.
  virtual errors::Result<FiscalMemoryInfo> GetFiscalMemoryInfo(ByteView tags) = 0;
  // 00 00 01 00 and the tags: container A0.
  virtual errors::Result<Info> GetInfo(ByteView tags) = 0;
  // 00 06 ih il: container A5 and its bytes.
  virtual DataAnswer<ReceiptFile> GetReceiptFile(std::int16_t index) = 0;
  // 00 06 00 00 08 and the BCD8 of the sequence number: container A5 and its bytes.
  virtual DataAnswer<ReceiptFile> GetReceiptFileBySeq(std::uint64_t seq) = 0;
  // 00 05 ih il and the tags: container A3.
  virtual errors::Result<ReceiptInfo> GetReceiptInfo(std::int16_t index, ByteView tags) = 0;
  // 00 00 03 00: the indexes of the Z-reports awaiting acknowledgement, at most 16, in the
  // drive's order; "bad zreports indexes data length" for a malformed answer.
  virtual errors::Result<std::vector<std::int16_t>> GetUnackowledgedZReportsIndexes() = 0;
  // 00 00 00 00: the applet version.
  virtual errors::Result<std::uint16_t> GetVersion() = 0;
  // 00 02 ih il: container A4 and its bytes.
  virtual DataAnswer<ZReportFile> GetZReportFile(std::int16_t index) = 0;
  // 00 01 ih il and the tags: container A2.
  virtual errors::Result<ZReportInfo> GetZReportInfo(std::int16_t index, ByteView tags) = 0;
  // 00 03 00 00 08 and the packed time.
  virtual errors::Result<void> OpenZReport(TimePoint t) = 0;
  // 00 0C 02 00: the POS's answer to the challenge (never logged).
  virtual errors::Result<void> POSAuth(ByteView data) = 0;
  // 00 0C 01 00: the drive's challenge.
  virtual errors::Result<Bytes> POSChallenge() = 0;
  // 00 0C 00 00: binds the drive to the POS with its secret key (never logged).
  virtual errors::Result<void> POSLock(ByteView key) = 0;
  // 00 17 00 00 and the receipt's total block: container A3 (the fiscal sign) and its bytes.
  virtual DataAnswer<FiscalSignInfo> RegisterReceipt(ByteView totalBlock) = 0;
  // Switches the command log.
  virtual void SetLogging(bool on) = 0;
  // 00 0B 00 00 and a challenge: the drive's signed answer.
  virtual errors::Result<Bytes> SignedChallengeAuth(ByteView challenge) = 0;
  // 00 13 00 00 and the data: the first answer byte (callers that want the drive's "no mode"
  // value on failure use value_or(0xFF)).
  virtual errors::Result<std::uint8_t> SwitchMode(ByteView data) = 0;
  // 00 11 00 00: the operator's signed answer to the sync challenge.
  virtual errors::Result<void> Sync(ByteView data) = 0;
  // 00 0A F0 00, ih il and the record.
  virtual errors::Result<void> WriteDumpFReport(std::int16_t index, ByteView record) = 0;
  // 00 0A F2 00, ih il and the record.
  virtual errors::Result<void> WriteDumpReceipt(std::int16_t index, ByteView record) = 0;
  // 00 0A F1 00, ih il and the record.
  virtual errors::Result<void> WriteDumpXReport(std::int16_t index, ByteView record) = 0;
};

// The client over a card; also a card itself (ATR, Transmit, TransmitAPDU and Disconnect pass
// straight through).
class AppletImpl final : public Applet, public smartcard::Card {
 public:
  explicit AppletImpl(smartcard::Card& card) : card_(&card) {}

  errors::Result<void> Ack(ByteView data) override;
  errors::Result<void> AckFast(ByteView data, std::optional<std::int16_t> index) override;
  errors::Result<void> CloseZReport(TimePoint t) override;
  errors::Result<Bytes> DumpFReport(std::int16_t index) override;
  errors::Result<Bytes> DumpPublicKey() override;
  errors::Result<Bytes> DumpReceipt(std::int16_t index) override;
  errors::Result<Bytes> DumpXReport(std::int16_t index) override;
  errors::Result<FiscalMemoryInfo> GetFiscalMemoryInfo(ByteView tags) override;
  errors::Result<Info> GetInfo(ByteView tags) override;
  DataAnswer<ReceiptFile> GetReceiptFile(std::int16_t index) override;
  DataAnswer<ReceiptFile> GetReceiptFileBySeq(std::uint64_t seq) override;
  errors::Result<ReceiptInfo> GetReceiptInfo(std::int16_t index, ByteView tags) override;
  errors::Result<std::vector<std::int16_t>> GetUnackowledgedZReportsIndexes() override;
  errors::Result<std::uint16_t> GetVersion() override;
  DataAnswer<ZReportFile> GetZReportFile(std::int16_t index) override;
  errors::Result<ZReportInfo> GetZReportInfo(std::int16_t index, ByteView tags) override;
  errors::Result<void> OpenZReport(TimePoint t) override;
  errors::Result<void> POSAuth(ByteView data) override;
  errors::Result<Bytes> POSChallenge() override;
  errors::Result<void> POSLock(ByteView key) override;
  DataAnswer<FiscalSignInfo> RegisterReceipt(ByteView totalBlock) override;
  void SetLogging(bool on) override { logging_ = on; }
  errors::Result<Bytes> SignedChallengeAuth(ByteView challenge) override;
  errors::Result<std::uint8_t> SwitchMode(ByteView data) override;
  errors::Result<void> Sync(ByteView data) override;
  errors::Result<void> WriteDumpFReport(std::int16_t index, ByteView record) override;
  errors::Result<void> WriteDumpReceipt(std::int16_t index, ByteView record) override;
  errors::Result<void> WriteDumpXReport(std::int16_t index, ByteView record) override;

  smartcard::ATR ATR() override { return card_->ATR(); }
  errors::Result<> Disconnect() override { return card_->Disconnect(); }
  errors::Result<std::vector<std::uint8_t>> Transmit(std::span<const std::uint8_t> command) override {
    return card_->Transmit(command);
  }
  errors::Result<smartcard::ResponseAPDU> TransmitAPDU(const smartcard::CommandAPDU& command) override {
    return card_->TransmitAPDU(command);
  }

 private:
  // Sends a header-only command, or one with Lc and `data`; checks the answer (see above).
  errors::Result<smartcard::ResponseAPDU> Send(std::uint8_t ins, std::uint8_t p1, std::uint8_t p2,
                                               errors::Site context);
  errors::Result<smartcard::ResponseAPDU> Send(std::uint8_t ins, std::uint8_t p1, std::uint8_t p2, ByteView data,
                                               errors::Site context, bool secret = false);
  errors::Result<smartcard::ResponseAPDU> Exchange(const smartcard::CommandAPDU& command, const errors::Site& context,
                                                   bool secret);

  smartcard::Card* card_;
  bool logging_ = false;
};

}  // namespace orvane::common::lib::applet::applet0400
