// The operator exchange client: the device side of the operator wire protocol in format 6.
//
// A `Sender` delivers files of the fiscal drive to the fiscal data operator's servers and hands
// back the operator's answer:
//
//   SyncItems   a batch of drive files (receipt files, journal full receipts, Z-report files),
//               each wrapped in a `SyncItem` that receives its acknowledgement;
//   SyncState   the drive's sync challenge out, the operator's sync frame back (file type 201);
//   Check       whether the operator knows a refunded receipt (file type 200); the refund check
//               of the receipt registration reaches it as a valid::RefundInfoValidator.
//
// Every attempt opens a fresh TCP connection to one configured server address (TCP_NODELAY,
// keep-alive probes every 3 s), writes one request frame in one send, reads one answer frame and
// closes the connection. Connecting is limited by the connect timeout, and the write and the
// read of one attempt together by the read/write timeout, so a server that accepts and then
// stays silent costs one timeout, not the service. The addresses are tried in turn, starting
// with the one that answered last, until one gives a well-formed answer; a failed attempt (no
// connection, no or a malformed answer) moves on to the next address. A well-formed answer
// ends the walk whatever its status code. The answer carries one acknowledgement per request
// file only when its status code is 0 or 1 (the files were taken; another count is a malformed
// answer); with any other code the operator refused the request as a whole and sends the status
// alone, so acknowledgements are neither counted nor used.
//
// Files put into requests (CryptoParamSet 0 and Tag empty, so neither is written):
//
//   Type  Version           Header                    Body        for
//   1     stored version    drive's receipt file      encrypted   journal receipt, receipt type 0
//   4     stored version    drive's receipt file      encrypted   journal receipt, receipt type 1
//   5     stored version    drive's receipt file      encrypted   journal receipt, receipt type 2
//   3     stored version    drive's receipt file      encrypted   journal receipt, other types
//   3     2                 drive's receipt file      -           receipt file read from the drive
//   2     2                 drive's Z-report file     -           Z-report
//   200   1                 seq BCD8 | packed time | fiscal sign (22 bytes)    refund check
//   201   1                 the drive's sync challenge                         sync state
//
// (the receipt type that picks 1, 4, 5 or 3 is the one in the drive's receipt file).
//
// Failures: a sender serves one operation at a time and refuses a second at once with
// `ErrSyncInProgress`. With no server address configured every operation that would send fails
// with a `DialError` "server address list is empty" (a network failure: the service answers
// 503). When every server fails, the error is the chain of the attempts' failures (first one at
// its head). Socket failures are network kinds (`orvane::common::lib::netio::IOError`, of which
// `DialError` is one).
//
// Thread safety: every operation may be called from any thread; the public inspection fields
// (`Errors`, `LastSendReceiveDuration`, `CurrentServerAddress`) change under the sender's lock
// and may be read only while no operation runs.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvane/common/lib/bcd/bcd.h"
#include "orvane/common/lib/bcd/packed_time.h"
#include "orvane/common/lib/codec/terminal_id.h"
#include "orvane/common/lib/errors/errors.h"
#include "orvane/common/lib/shortreceipt/shortreceipt0400/short_receipt_file.h"
#include "orvane/common/lib/zreport/zreport0400/zreport_file.h"
#include "orvane/gw/message/frame.h"
#include "orvane/gw/message/message6/message6.h"
#include "orvane/common/lib/netio/net.h"
#include "quorvel/db/db.h"
#include "quorvel/valid/valid.h"

namespace quorvel::sender {

namespace errors = ::orvane::common::lib::errors;
namespace codec = ::orvane::common::lib::codec;
namespace bcd = ::orvane::common::lib::bcd;
namespace message = ::orvane::gw::message;
namespace message6 = ::orvane::gw::message::message6;
namespace netio = ::orvane::common::lib::netio;

using Bytes = std::vector<std::uint8_t>;

// The sender's lock is taken by another operation.
inline const errors::ErrorFactory ErrSyncInProgress = errors::ErrorMessage("sync is already in progress");
// The operator answered with a status this client cannot act on; the POS may try again later.
inline const errors::ErrorFactory ErrTryLater = errors::ErrorMessage("try later");

// File types of the requests.
inline constexpr std::uint8_t kFileTypeFullReceipt = 1;
inline constexpr std::uint8_t kFileTypeZReport = 2;
inline constexpr std::uint8_t kFileTypeShortReceipt = 3;
inline constexpr std::uint8_t kFileTypeAdvanceReceipt = 4;
inline constexpr std::uint8_t kFileTypeCreditReceipt = 5;
inline constexpr std::uint8_t kFileTypeRefundCheck = 200;
inline constexpr std::uint8_t kFileTypeSyncState = 201;

// A failure to reach an operator server before any byte was exchanged: the address does not
// resolve, the connection is refused or not made in time, or no address is configured at all.
// A kind of the socket stream's network failure, so it is told apart from other failures in
// the same way. Text: "dial tcp 127.0.0.1:9: Connection refused", "dial tcp 10.0.0.1:9: i/o
// timeout", "server address list is empty".
using DialError = netio::DialError;

// The text of the failure for an empty address list.
inline constexpr std::string_view kNoAddresses = "server address list is empty";

// One file to deliver, with the acknowledgement the operator gave for it.
class SyncItem {
 public:
  virtual ~SyncItem() = default;
  // The acknowledgement; null until an exchange delivered the item.
  virtual const message6::AckFile* GetAckFile() const = 0;
  // A new request file for the item (table above); it copies the item's bytes.
  virtual message6::File GetFile() const = 0;
  virtual void SetAckFile(message6::AckFile af) = 0;
};

// One receipt: a receipt file read from the drive, or a journal full receipt (with `Body`).
class ReceiptSyncItem final : public SyncItem {
 public:
  ReceiptSyncItem() = default;
  ReceiptSyncItem(::orvane::common::lib::shortreceipt::shortreceipt0400::ShortReceiptFile header,
                  std::optional<db::EncryptedFullReceiptFile> body)
      : Header(std::move(header)), Body(std::move(body)) {}

  const message6::AckFile* GetAckFile() const override { return af ? &*af : nullptr; }
  message6::File GetFile() const override;
  void SetAckFile(message6::AckFile a) override { af = std::move(a); }

  std::optional<message6::AckFile> af;
  // The drive's receipt file: its record and `File`, the raw bytes as the drive gave them.
  ::orvane::common::lib::shortreceipt::shortreceipt0400::ShortReceiptFile Header;
  // The journal's encrypted full receipt; absent for a receipt file read from the drive.
  std::optional<db::EncryptedFullReceiptFile> Body;
};

// One Z-report file read from the drive.
class ZReportSyncItem final : public SyncItem {
 public:
  ZReportSyncItem() = default;
  explicit ZReportSyncItem(::orvane::common::lib::zreport::zreport0400::ZReportFile file) : File(std::move(file)) {}

  const message6::AckFile* GetAckFile() const override { return af ? &*af : nullptr; }
  message6::File GetFile() const override;
  void SetAckFile(message6::AckFile a) override { af = std::move(a); }

  std::optional<message6::AckFile> af;
  // The record and `File`, the raw bytes.
  ::orvane::common::lib::zreport::zreport0400::ZReportFile File;
};

// The operations of an exchange client (Check is the refund validation's one operation).
class Sender : public valid::RefundInfoValidator {
 public:
  // Delivers the items in one request. No items: no status, no error, nothing sent. Otherwise
  // the answer's status, whatever its code; with code 0 or 1 every item holds its
  // acknowledgement (the answer has exactly one per file). Nothing is touched on failure.
  virtual errors::Result<std::optional<message6::StatusInfo>> SyncItems(const codec::TerminalID& terminal_id,
                                                                         std::span<SyncItem* const> items) = 0;
  // Sends the drive's challenge (hex text; not hex: the decoder's error, nothing sent) and
  // returns the body of the operator's first acknowledgement. Status 10: "Fiscal drive %v is
  // not active, notice: %v, reasonCode: %v"; 11: "Fiscal drive %v is not found"; another code
  // above 1, or an acknowledgement status other than 0: ErrTryLater.
  virtual errors::Result<Bytes> SyncState(const codec::TerminalID& terminal_id, std::string_view challenge) = 0;
};

// What a client is built from. The identity and the addresses may be shared by several clients.
struct Settings {
  // Identity of this software, sent with SyncItems requests.
  std::shared_ptr<const message6::SenderInfo> Info;
  // Operator server addresses ("host:port", "[v6]:port"), in the order of trial.
  std::shared_ptr<const std::vector<std::string>> Addresses;
  // Limit for establishing one connection.
  std::chrono::milliseconds ConnectTimeout{std::chrono::seconds(5)};
  // Limit for writing the request and reading the answer on one connection.
  std::chrono::milliseconds ReadWriteTimeout{std::chrono::seconds(30)};
};

// Defaults of Settings::ConnectTimeout and Settings::ReadWriteTimeout, and of the keys
// connect_timeout and read_write_timeout.
inline constexpr std::uint32_t kDefaultConnectTimeoutSeconds = 5;
inline constexpr std::uint32_t kDefaultReadWriteTimeoutSeconds = 30;

// The settings of the `api` service from the loaded configuration (quorvel/config):
//   Info.Name     [sender] name     (default "Quorvel")
//   Info.SN       [sender] sn       (default `sn`, the device serial number)
//   Info.Version  [sender] version  (default `version`, the program's version text)
//   Addresses     `server_address_option` when it holds at least one value, else the non-empty
//                 values of [server] address.0 .. address.7, in key order
//   ConnectTimeout    [sender] connect_timeout, seconds (default 5; 0 means the default)
//   ReadWriteTimeout  [sender] read_write_timeout, seconds (default 30; 0 means the default)
Settings SettingsFromConfig(const std::vector<std::string>& server_address_option, std::string_view sn,
                            std::string_view version);

// The TCP client (see the top of this file). Each client has its own lock and its own current
// address; make one per purpose (the service has one for synchronisation and one for refund
// checks, so a refund check never waits for a synchronisation).
class TCPSender final : public Sender {
 public:
  explicit TCPSender(Settings settings);

  errors::Result<bool> Check(const codec::TerminalID& terminal_id, const bcd::BCD8& receipt_seq,
                             const bcd::PackedTime& time, const std::array<std::uint8_t, 6>& fiscal_sign) override;
  errors::Result<std::optional<message6::StatusInfo>> SyncItems(const codec::TerminalID& terminal_id,
                                                                 std::span<SyncItem* const> items) override;
  errors::Result<Bytes> SyncState(const codec::TerminalID& terminal_id, std::string_view challenge) override;

  // ---- inspection (read only while no operation runs) ----

  // The failures of the attempts of the current or last operation, in order.
  std::vector<errors::Error> Errors;
  // Time the last attempt took, from before connecting until after closing.
  std::optional<std::chrono::nanoseconds> LastSendReceiveDuration;
  // The address being tried, after success the one that answered; none after an operation in
  // which every server failed.
  std::optional<std::string> CurrentServerAddress;

 private:
  // The exchange of one request over the addresses: the answer frame and its record.
  struct Answer {
    message::Message6 Frame;
    message6::Response Response;
  };
  errors::Result<Answer> forseSync(const message6::Request& request);
  // One attempt with one server.
  errors::Result<message::Message6> trySync(const std::string& address, const message::EncodedFrame& request);
  std::string nextServerAddress();
  // The outcome of a SyncState or Check answer whose code is not 0 or 1.
  errors::Error statusError(const codec::TerminalID& terminal_id, const message6::StatusInfo& status);

  std::mutex lock_;
  Settings settings_;
  std::size_t currentAddress_ = 0;
};

}  // namespace quorvel::sender
