/*
 * Builds format 3 messages for sending and reads incoming ones, passing the fixed layout's reading
 * work to BasicMessage::ReadFrom on a fresh Message.
 */
#include "orvane/gw/message/message3/message3.h"

#include <algorithm>
#include <array>

namespace orvane::gw::message::message3 {
namespace {

// The size of an error record and the version it carries in memory.
constexpr std::size_t kErrorTextSize = 16;
constexpr std::uint16_t kErrorTransientVersion = 0x0200;

}  // namespace

Message NewMessage(const codec::TerminalID& terminal_id, std::uint16_t sender_id) {
  return Message(terminal_id, sender_id);
}

Message NewErrorMessage(std::uint16_t sender_id, std::uint8_t type, std::string_view text) {
  Message m(Message::ErrorTerminalID(), sender_id);
  std::array<std::uint8_t, kErrorTextSize> data{};
  // The smaller length bounds the copy on both sides: 20 characters give 16, while 5 give 5 and
  // leave eleven zeros from data{}.
  std::copy_n(text.begin(), std::min(text.size(), data.size()), data.begin());
  m.AddReceiptData(type, "", kErrorTransientVersion, data);
  return m;
}

std::tuple<Message, std::size_t, errors::Error> ReadMessage(codec::Reader& r, int max_size, int max_records) {
  Message m;
  auto [count, err] = m.ReadFrom(r, max_size, max_records);
  // Structured bindings are not moved implicitly on return, hence the explicit moves.
  return {std::move(m), count, std::move(err)};
}

}  // namespace orvane::gw::message::message3
