// `Message3Handler`: serves a device connection whose first byte was 3, the legacy format of a
// batch of entries without server message (message3/message3.h).
//
// `Handle` reads the rest of one message (the record sizes capped by the record's
// maxMessageSize, the data held as it arrives), screens it, sends it to the legacy API service as a BSON `LegacyMessage` on
// "message3.request" (`Call` with messageProcessDeadline), and writes the reply back as one
// format-3 message:
//
//   case                          written to the device            close reason
//   message unreadable            error message of the error text  "message3-decode-error"
//   more than 128 entries         error message "Data count must   "message3-too-many-files"
//                                 be less or equal 128" (cut),
//                                 as soon as the entry sizes are
//                                 read (the data is never read)
//   test terminal id, not allowed nothing                          "message3-test-terminalid"
//   request not encodable         nothing                          "message3-bson-error"
//   no reply within the deadline  nothing                          "message3-request-send-error"
//   (or the gateway is stopping
//   and no longer admits it)
//   reply with an "error"         nothing                          "message3-request-process-error"
//                                                                  or "-reject" (drive locked)
//   reply body undecodable        nothing                          "message3-reponse-bson-error"
//   answer not written            (part of it)                     "message3-reponse-write-error"
//   answered                      the reply as a message           "normal"
//
// An unreadable message is also reported on "error.message3.read" (header "client-tcp-addr" and
// the error, no body). Every failure past the read adds 1 to "read_message_error_count" under
// its label ("too many files", "test terminal id was used", "failed to marshal bson request",
// "failed to send request", "failed to process request" or "rejected to process request",
// "failed to unmarshal bson response", "failed to write message3 response"). "ip.stats" goes out
// for the read failure (with "error"), the two refusals (with "terminal-id") and, once the reply
// decoded, "normal" (with "terminal-id"). A refused or failed message never reaches the bus half
// read, and the device gets no acknowledgement for it, so it keeps its entries.
//
// The handler's error messages are format-3 error messages (terminal id "ZZ000000000000", one
// 16-byte entry holding the text's first 16 bytes) with the entry type 255.
//
// The connection's read deadline (set by the gateway) covers the whole message; every answer is
// written under the record's writeTimeout. The gateway closes the connection.
//
// Thread safety: `Handle` may run on many connections at once; the record is only read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "orvane/bus/bus/records.h"
#include "orvane/common/lib/codec/terminal_id.h"
#include "orvane/gw/handler/handler.h"
#include "orvane/gw/message/message.h"
#include "orvane/gw/message/message3/message3.h"

namespace orvane::gw::handler {

// The entry type of the format-3 handler's own error messages.
inline constexpr std::uint8_t kMessage3ErrorType = 255;

struct Message3Handler : HandlerRecord {
  // Serves the connection after its version byte; returns the close reason.
  std::string Handle(netio::FdStream& conn) const;
  // Writes one format-3 error message with the first 16 bytes of `text`; its entry type is
  // kMessage3ErrorType whatever `code` the caller names. A failed write is logged at warn level.
  void writeErrorCode(std::uint8_t code, std::string_view text, netio::FdStream& conn) const;
};

// The bus request of a read message: Version, terminal id text, local time, sender id and one
// file (type, data) per entry in order; no server message.
::orvane::bus::bus::LegacyMessage convertMessage3Request(const ::orvane::gw::message::Message& m);

// The answer of a decoded reply. With server message content: the format-3 error message of the
// reply's server message type and content (its first 16 bytes), the reply's files left out.
// Otherwise a message for the reply's terminal id (`device_id` when the reply's text does not
// parse), sender id 0, the current time, and one entry per reply file.
::orvane::gw::message::message3::Message convertToMessage3Response(const ::orvane::bus::bus::LegacyMessage& reply,
                                                                   const codec::TerminalID& device_id);

}  // namespace orvane::gw::handler
