/*
 * Builds format 4 messages and reads incoming ones through BasicMessage::ReadFrom; an error text
 * travels as the server message and not as a record.
 */
#include "orvane/gw/message/message4/message4.h"

namespace orvane::gw::message::message4 {

Message NewMessage(const codec::TerminalID& terminal_id, std::uint16_t sender_id) {
  return Message(terminal_id, sender_id);
}

Message NewErrorMessage(std::uint16_t sender_id, std::uint8_t server_message_type, std::string_view text) {
  Message m(Message::ErrorTerminalID(), sender_id);
  // The server message is taken as bytes, so the characters are viewed in place; an empty text
  // gives length 0.
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  m.SetServerMessage(server_message_type, {p, text.size()});
  return m;
}

std::tuple<Message, std::size_t, errors::Error> ReadMessage(codec::Reader& r, int max_size, int max_records) {
  Message m;
  auto [count, err] = m.ReadFrom(r, max_size, max_records);
  return {std::move(m), count, std::move(err)};
}

}  // namespace orvane::gw::message::message4
