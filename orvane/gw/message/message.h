// `Message`: the messages of the legacy operator wire formats 3 and 4, as the gateway's format-3
// and format-4 handlers see them (implemented by message3::Message and message4::Message).
//
// A message carries a sender id, a terminal id, the device's local time, an optional server
// message (format 4 only) and a batch of records, each a type byte and an opaque run of bytes
// with an in-memory tag and version that no layout carries. The gateway reads a request with its
// format's ReadMessage, takes the fields through this interface, and answers with a message of
// the same format built by NewMessage plus AddReceiptData per acknowledgement, or by
// NewErrorMessage, written with Write.
//
// Record indexes run from 0 to ReceiptCount() - 1. ReceiptData gives an empty view for an index
// outside that range; ReceiptType, TransientTag and TransientVersion give 0 or empty.
//
// Thread safety: a message belongs to one task at a time; Write changes the message's checksum
// and dump, so a message is never written from two tasks at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "orvane/common/lib/codec/stream.h"
#include "orvane/common/lib/codec/terminal_id.h"
#include "orvane/common/lib/errors/errors.h"

namespace orvane::gw::message {

namespace errors = ::orvane::common::lib::errors;
namespace codec = ::orvane::common::lib::codec;

class Message {
 public:
  virtual ~Message() = default;

  // Appends one record: its type, the length of `data` as its size, the in-memory tag and
  // version, and a copy of `data`.
  virtual void AddReceiptData(std::uint8_t type, std::string_view transient_tag, std::uint16_t transient_version,
                              std::span<const std::uint8_t> data) = 0;
  // The checksum of the last Write, or as received by ReadMessage (4 bytes, most significant
  // first); empty before either.
  virtual std::span<const std::uint8_t> CRC32() const = 0;
  // The device's local time; absent only for a message that was never given one.
  virtual std::optional<std::chrono::sys_seconds> LocalTime() const = 0;
  virtual int ReceiptCount() const = 0;
  // The bytes of record i, a view into the message valid until the next AddReceiptData.
  virtual std::span<const std::uint8_t> ReceiptData(int i) const = 0;
  virtual std::uint8_t ReceiptType(int i) const = 0;
  virtual std::uint16_t SenderID() const = 0;
  // Format 4's server message; empty and 0 in format 3.
  virtual std::span<const std::uint8_t> ServerMessageData() const = 0;
  virtual std::uint8_t ServerMessageType() const = 0;
  // Sets the server message (a copy of `data`); no effect in format 3.
  virtual void SetServerMessage(std::uint8_t type, std::span<const std::uint8_t> data) = 0;
  // The terminal id; IsEmpty() when the message has none.
  virtual const codec::TerminalID& TerminalID() const = 0;
  virtual std::string_view TransientTag(int i) const = 0;
  virtual std::uint16_t TransientVersion(int i) const = 0;
  // The format: 3 or 4.
  virtual std::uint8_t Version() const = 0;
  // Writes the whole message to `w` in one write, or refuses it with an error before writing
  // anything (see the format's layout.h).
  virtual errors::Result<> Write(codec::Writer& w) = 0;
};

}  // namespace orvane::gw::message
