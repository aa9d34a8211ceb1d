// `Message6Handler`: serves a device connection whose first byte was 6.
//
// `Handle` reads the rest of one request frame, checks it step by step and refuses a request
// that fails a check with a status-only answer:
//
//   status  when                                                    close reason
//   103     the frame's CRC-32C does not match                      "message6-decode-error"
//   102     the TLV length is over the record's maxMessageSize      "message6-decode-error"
//           (the value is read as it arrives, so without a cap a frame costs the memory of
//           the bytes received, at most the length field's 2,097,151)
//   101     the frame cannot be read otherwise                      "message6-decode-error"
//   100     the frame's tag is not 8A                               "message6-bad-syntax"
//   101     the body does not parse as TLV                          "message6-bad-tlv-body"
//   101     the request record does not decode                      "message6-request-bad-tlv"
//   100     the request holds tags its record does not know         "message6-request-unrecognized-tlv-tag"
//   101     no terminal id or no local time                         "message6-request-invalid"
//   104     more than 64 files                                      "message6-request-too-many-files"
//   11      the test terminal id, not allowed by the record         "message6-request-test-terminalid"
//
// Each refusal adds 1 to "read_message_error_count" under its label (the 101 of an unreadable
// frame under none) and publishes "ip.stats". A checked request goes to the API service as a
// BSON `bus::Request` on "message6.request" (`Call` with messageProcessDeadline); its reply is
// written back as one response frame, and "normal" returned. A failure on the bus side (no
// reply, an "error" reply, an undecodable reply) or a failed write ends the connection without
// an answer, with the close reasons "message6-request-bson-error", "message6-request-send-error",
// "message6-request-process-error" or "-reject", "message6-reponse-bson-error",
// "message6-reponse-write-error". A request the gateway no longer admits because it is stopping
// (the record's admit) is dropped before the bus, also with "message6-request-send-error".
//
// The connection's read deadline (set by the gateway) covers the whole frame; the answer is
// written under the record's writeTimeout. The gateway closes the connection.
//
// Thread safety: `Handle` may run on many connections at once; the record is only read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "orvane/bus/bus/records.h"
#include "orvane/gw/handler/handler.h"
#include "orvane/gw/message/message6/message6.h"

namespace orvane::gw::handler {

struct Message6Handler : HandlerRecord {
  // Serves the connection after its version byte; returns the close reason.
  std::string Handle(netio::FdStream& conn) const;
  // Writes a response frame that carries only `code` (reason code 0, no notice); a failed write
  // is logged at warn level and goes no further.
  void writeStatusCode(std::uint8_t code, netio::FdStream& conn) const;
};

// The bus request of a checked request: Version 6, the terminal id text, the local time, the
// sender info and the files. Fails only when a file cannot be written anew.
errors::Result<::orvane::bus::bus::Request> convertMessage6Request(const ::orvane::gw::message::message6::Request& r);
// Each file with its fields copied and TlvEncodedFile the file written anew (01, 02, then 03,
// 04, 0E, 0F when not empty or not zero, without an enclosing 8F).
errors::Result<std::vector<::orvane::bus::bus::File>> convertMessage6Files(
    const std::vector<::orvane::gw::message::message6::File>& files);

}  // namespace orvane::gw::handler
