// Format 4 of the legacy operator messages: format 3 with a server message (a type byte and at
// most 255 bytes) between the local time and the records, by which the operator tells a device
// why its request failed; layout in message3/layout.h, record, codec and text forms in
// message3/basic_message.h. Every failed field read carries its field's context text
// ("failed to read sender id", ...).
//
// The gateway hands a connection whose first byte is 4 to ReadMessage, exactly as for format 3.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <tuple>

#include "orvane/gw/message/message3/basic_message.h"

namespace orvane::gw::message::message4 {

namespace errors = ::orvane::common::lib::errors;
namespace codec = ::orvane::common::lib::codec;

// What format 4 changes of format 3.
inline constexpr message3::Dialect kFormat4{4, "MESSAGE_V4", true, true, "ReceiptData %03v: %04v (%03v)%x\n"};

class Message final : public message3::BasicMessage {
 public:
  // An empty message without terminal id or time (Write refuses it until read into).
  Message() : BasicMessage(kFormat4, {}, 0, std::nullopt) {}

 private:
  friend Message NewMessage(const codec::TerminalID& terminal_id, std::uint16_t sender_id);
  friend Message NewErrorMessage(std::uint16_t sender_id, std::uint8_t server_message_type, std::string_view text);
  friend std::tuple<Message, std::size_t, errors::Error> ReadMessage(codec::Reader& r, int max_size, int max_records);
  Message(const codec::TerminalID& id, std::uint16_t sender_id) : BasicMessage(kFormat4, id, sender_id, Now()) {}
};

// Version 4, the terminal and sender ids, the current local time, server message type 0 and no
// server message data, no records.
Message NewMessage(const codec::TerminalID& terminal_id, std::uint16_t sender_id);
// Version 4, terminal id "ZZ000000000000", the current local time, the whole text as the server
// message of the given type (Write sends at most 255 bytes of it), no records.
Message NewErrorMessage(std::uint16_t sender_id, std::uint8_t server_message_type, std::string_view text);
// Reads one message from `r`, which stands just after the version byte 4; `max_size` > 0 caps
// the sum of the record sizes, `max_records` > 0 the number of records (message3::ReadMessage).
std::tuple<Message, std::size_t, errors::Error> ReadMessage(codec::Reader& r, int max_size, int max_records = 0);

}  // namespace orvane::gw::message::message4
