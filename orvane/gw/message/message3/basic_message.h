// The record and codec shared by the legacy operator messages of formats 3 and 4 (layout.h).
// Format 4 is format 3 with a server message; what sets it apart is one small `Dialect` table,
// so that both formats run through the same reader and writer.
//
// Writing (`Write`): the message is encoded whole into memory and then handed to the writer in
// one write, so a failing writer never gets half a message from us. Refused before anything is
// written, with an error: a message without terminal id or local time, more than 255 records, an
// empty record or one of more than 65535 bytes, a message whose reading stopped before its data. Format 4's server message goes out with at most its first
// 255 bytes (and the length 255). A failed write leaves CRC32() as it was.
//
// Reading (the formats' ReadMessage): the caller has taken the version byte; the reader takes the
// rest of exactly one message and returns the message as far as it got, the count of bytes
// taken by fields read in full (a field read and then rejected counts, the version byte does
// not) and an error:
//   stream ends inside a field      the stream's error (codec::ErrEOF / ErrUnexpectedEOF),
//                                   in format 4 with the field's context ("failed to read
//                                   sender id", ... "failed to read receipt size %v",
//                                   "failed to read crc32")
//   bad terminal id or local time   the decoder's error, "failed to read terminal id value" /
//                                   "failed to read local time value"
//   a record size of 0              "bad size value %v", after all sizes were read
//   sizes adding up above the cap   "too big message data size %v, limit %v", before any
//                                   data is read (max_size <= 0: no cap beyond the layout's
//                                   own 16,711,425 bytes)
//   more records than max_records   ErrTooManyRecords, "%v records, %v or fewer expected", once
//                                   the sizes are read and passed the two checks above, before
//                                   any data is read: the data and the checksum stay in the
//                                   stream, and the message holds the fields up to the sizes
//                                   (max_records <= 0: no limit beyond the layout's 255)
//   checksum differs                "got crc32 %08x but calculated crc32 %08x" (received
//                                   first); the message is complete and CRC32() is the
//                                   received checksum
// The record data is taken in steps (message::ReadAppend): the memory it holds follows the
// bytes received, never the sizes announced. An unexpected fault inside Write or the reader (an
// exception) comes back as an error.
//
// Annotated dump: when the process log level is dump (7) or higher, Write and the reader make a
// fresh dump titled "MESSAGE_V3"/"MESSAGE_V4" holding every byte that passed and one block per
// field ("Version", "SenderID", "TerminalID", "LocalTime", format 4's "ServerMessageType",
// "ServerMessageLen" (written) / "ServerMessageSize" (read) and "ServerMessageData",
// "ReceiptCount", "ReceiptType of %v", "ReceiptSize of %v" (written) / "Size of %v" (read),
// "ReceiptData", "CRC32"). Below that level no dump is made (and an earlier one is dropped),
// so that a message costs no more than its fields and bytes: DumpHeader and Dump then give the
// indent alone. The codec never prints the dump: it shows where a message is formatted with %+v
// (header) or %#v (whole dump).
//
// Text form (String, %v, %s): lines "Version: %v", "SenderID: %04x", "TerminalID: %v",
// "LocalTime: %v" (local "2006-01-02 15:04:05", left out without a time), format 4's
// "ServerMessage  : %04x (%03v)%x" (when there is one), one line per record ("%03v: %04v
// (%03v)%x" of index, size, type and bytes; format 4 with "ReceiptData " in front), and
// "CRC32: %x"; %q quotes it. A width indents the dump lines of %+v and %#v.
//
// Ownership: a message owns all its bytes (AddReceiptData and SetServerMessage copy); views it
// returns stay valid until it changes. Thread safety: one task at a time; the codec keeps no
// state between messages; reading the log level is its only shared access.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvane/common/lib/codec/dump.h"
#include "orvane/common/lib/codec/stream.h"
#include "orvane/common/lib/codec/terminal_id.h"
#include "orvane/common/lib/errors/errors.h"
#include "orvane/common/lib/format/format.h"
#include "orvane/gw/message/message.h"

namespace orvane::gw::message::message3 {

namespace errors = ::orvane::common::lib::errors;
namespace codec = ::orvane::common::lib::codec;
namespace format = ::orvane::common::lib::format;

// What a legacy format changes of format 3.
struct Dialect {
  std::uint8_t version;
  std::string_view dump_title;
  // A server message (type, length, data) stands between the local time and the records.
  bool server_message;
  // Every failed field read carries the field's context text.
  bool read_contexts;
  // The text form's line of one record: index, size, type, bytes.
  std::string_view record_line;
};

inline constexpr Dialect kFormat3{3, "MESSAGE_V3", false, false, "%03v: %04v (%03v)%x\n"};

// The message holds more records than the reader takes (its data was not read).
inline const errors::ErrorFactory ErrTooManyRecords = errors::ErrorMessage("too many records");

class BasicMessage : public ::orvane::gw::message::Message {
 public:
  void AddReceiptData(std::uint8_t type, std::string_view transient_tag, std::uint16_t transient_version,
                      std::span<const std::uint8_t> data) override;
  std::span<const std::uint8_t> CRC32() const override { return crc32val_; }
  std::optional<std::chrono::sys_seconds> LocalTime() const override { return local_time_; }
  int ReceiptCount() const override { return static_cast<int>(sizes_.size()); }
  std::span<const std::uint8_t> ReceiptData(int i) const override;
  std::uint8_t ReceiptType(int i) const override;
  std::uint16_t SenderID() const override { return sender_id_; }
  std::span<const std::uint8_t> ServerMessageData() const override { return server_data_; }
  std::uint8_t ServerMessageType() const override { return server_type_; }
  void SetServerMessage(std::uint8_t type, std::span<const std::uint8_t> data) override;
  const codec::TerminalID& TerminalID() const override { return terminal_id_; }
  std::string_view TransientTag(int i) const override;
  std::uint16_t TransientVersion(int i) const override;
  std::uint8_t Version() const override { return dialect_->version; }
  errors::Result<> Write(codec::Writer& w) override;

  std::string String() const;
  void Format(format::State& st, char verb) const;
  // The dump's two header lines, or its whole text, each line starting with `indent`; the
  // indent alone before the first Write or read.
  std::string DumpHeader(std::string_view indent) const;
  std::string Dump(std::string_view indent) const;

 protected:
  BasicMessage(const Dialect& d, const codec::TerminalID& id, std::uint16_t sender_id,
               std::optional<std::chrono::sys_seconds> local_time)
      : dialect_(&d), sender_id_(sender_id), terminal_id_(id), local_time_(local_time) {}

  // Fills this (empty) message from `r`, which stands just after the version byte; returns the
  // count and error described above.
  codec::IOResult ReadFrom(codec::Reader& r, int max_size, int max_records);

  // The terminal id of error answers: "ZZ000000000000".
  static codec::TerminalID ErrorTerminalID();
  // Now, in whole seconds.
  static std::chrono::sys_seconds Now();

 private:
  friend struct BasicMessageTestPeer;

  codec::IOResult Read(codec::Reader& r, int max_size, int max_records);
  errors::Result<> Encode(codec::Writer& w);
  // Offset of record i's bytes in datas_.
  std::size_t DataOffset(int i) const;
  bool HasRecord(int i) const { return i >= 0 && static_cast<std::size_t>(i) < sizes_.size(); }

  const Dialect* dialect_;
  std::uint16_t sender_id_ = 0;
  codec::TerminalID terminal_id_;
  std::optional<std::chrono::sys_seconds> local_time_;
  std::uint8_t server_type_ = 0;
  std::vector<std::uint8_t> server_data_;
  std::vector<std::uint8_t> types_;
  // Wider than the wire's 16 bits, so that Write can refuse a record it cannot carry.
  std::vector<std::size_t> sizes_;
  // Up to the last record given a tag (read messages have none); the others' are empty.
  std::vector<std::string> transient_tags_;
  std::vector<std::uint16_t> transient_versions_;
  std::vector<std::uint8_t> datas_;
  std::vector<std::uint8_t> crc32val_;
  std::optional<codec::DumpDesc> dump_desc_;
};

}  // namespace orvane::gw::message::message3
