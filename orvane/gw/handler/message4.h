// `Message4Handler`: serves a device connection whose first byte was 4, the legacy format that
// adds a server message (a type and a text) to format 3 (message4/message4.h).
//
// `Handle` takes the steps of `Message3Handler` (message3.h) with "message4" in place of
// "message3" in the subject ("message4.request"), the error-queue subject
// ("error.message4.read"), the close reasons, the method label ("handle-message4"), the write
// label ("failed to write message4 response") and the log texts. It differs in:
//   - its error messages are format-4 error messages: terminal id "ZZ000000000000", no entries,
//     the whole text as server message of type 127;
//   - a refused test terminal id is answered with the error message "Fiscal Drive is TEST
//     version and will not accept receipt files";
//   - "ip.stats" "normal" (with "terminal-id") goes out as soon as a message has passed the
//     screening, so also when the bus request or its reply then fails;
//   - the answer is a message for the device's terminal id carrying the reply's server message
//     (type and whole content) when it has one, and every file of the reply.
//
// Thread safety: as `Message3Handler`.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "orvane/bus/bus/records.h"
#include "orvane/common/lib/codec/terminal_id.h"
#include "orvane/gw/handler/handler.h"
#include "orvane/gw/message/message.h"
#include "orvane/gw/message/message4/message4.h"

namespace orvane::gw::handler {

// The server message type of the format-4 handler's own error messages.
inline constexpr std::uint8_t kMessage4ErrorType = 127;

struct Message4Handler : HandlerRecord {
  // Serves the connection after its version byte; returns the close reason.
  std::string Handle(netio::FdStream& conn) const;
  // Writes one format-4 error message with the whole `text` as server message; its type is
  // kMessage4ErrorType whatever `code` the caller names. A failed write is logged at warn level.
  void writeErrorCode(std::uint8_t code, std::string_view text, netio::FdStream& conn) const;
};

// As convertMessage3Request (Version 4); the device's server message is not carried.
::orvane::bus::bus::LegacyMessage convertMessage4Request(const ::orvane::gw::message::Message& m);

// A message for the reply's terminal id (`device_id` when the reply's text does not parse),
// sender id 0, the current time; the reply's server message type and whole content when the
// content is not empty; one entry per reply file.
::orvane::gw::message::message4::Message convertToMessage4Response(const ::orvane::bus::bus::LegacyMessage& reply,
                                                                   const codec::TerminalID& device_id);

}  // namespace orvane::gw::handler
