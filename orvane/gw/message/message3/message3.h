// Format 3 of the legacy operator messages: a device's batch of records and the operator's
// answer in the same fixed layout (layout.h); record, codec and text forms in basic_message.h.
//
// Use by the gateway: having read the version byte 3 off a device connection, it calls
// ReadMessage with its frame-size cap, takes the fields through the message::Message
// interface, and answers with NewMessage plus AddReceiptData per acknowledgement, or with
// NewErrorMessage, written with Write.
//
// Format 3 has no server message: SetServerMessage does nothing, ServerMessageType is 0 and
// ServerMessageData empty.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <tuple>

#include "orvane/gw/message/message3/basic_message.h"

namespace orvane::gw::message::message3 {

class Message final : public BasicMessage {
 public:
  // An empty message without terminal id or time (Write refuses it until read into).
  Message() : BasicMessage(kFormat3, {}, 0, std::nullopt) {}

 private:
  friend Message NewMessage(const codec::TerminalID& terminal_id, std::uint16_t sender_id);
  friend Message NewErrorMessage(std::uint16_t sender_id, std::uint8_t type, std::string_view text);
  friend std::tuple<Message, std::size_t, errors::Error> ReadMessage(codec::Reader& r, int max_size, int max_records);
  Message(const codec::TerminalID& id, std::uint16_t sender_id)
      : BasicMessage(kFormat3, id, sender_id, Now()) {}
};

// Version 3, the terminal and sender ids, the current local time, no records.
Message NewMessage(const codec::TerminalID& terminal_id, std::uint16_t sender_id);
// Version 3, terminal id "ZZ000000000000", the current local time and one record of `type`
// holding the first 16 bytes of `text`, padded with zeros to 16 bytes; its transient tag is
// empty and its transient version 0x0200.
Message NewErrorMessage(std::uint16_t sender_id, std::uint8_t type, std::string_view text);
// Reads one message from `r`, which stands just after the version byte 3; `max_size` > 0 caps
// the sum of the record sizes, `max_records` > 0 the number of records (a message of more is
// read up to its sizes and fails with ErrTooManyRecords). Returns the message as far as read,
// the count and the error (basic_message.h).
std::tuple<Message, std::size_t, errors::Error> ReadMessage(codec::Reader& r, int max_size, int max_records = 0);

}  // namespace orvane::gw::message::message3
