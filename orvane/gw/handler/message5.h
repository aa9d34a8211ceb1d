// `Message5Handler`: serves a device connection whose first byte was 5.
//
// Format 5 is the older twin of format 6 (message6.h): the same frame with version byte 5, the
// same records and status codes, served by the same steps with "message5" in place of
// "message6" in the subject, the close reasons, the labels and the log texts. It differs in:
//   - the request's leaves are never printed;
//   - foreign tags are found before decoding: the first leaf path of the parsed request (in
//     document order; an empty 81, 8F or 8A counts as a leaf) that is not a key of
//     `message5::RequestV5TagNames` is refused with 100, "message5-request-unrecognized-tlv-tag",
//     the error naming that one path; then `Decode` (failure: 101, "message5-request-bad-tlv");
//   - the bus request goes on "message5.request" with Version 5, and the answer is framed as a
//     format-5 response.
//
// Thread safety: as `Message6Handler`.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "orvane/bus/bus/records.h"
#include "orvane/gw/handler/handler.h"
#include "orvane/gw/message/message5/message5.h"

namespace orvane::gw::handler {

struct Message5Handler : HandlerRecord {
  // Serves the connection after its version byte; returns the close reason.
  std::string Handle(netio::FdStream& conn) const;
  // Writes a format-5 response frame that carries only `code`; a failed write is logged.
  void writeStatusCode(std::uint8_t code, netio::FdStream& conn) const;
};

// As convertMessage6Request, with Version 5.
errors::Result<::orvane::bus::bus::Request> convertMessage5Request(const ::orvane::gw::message::message5::Request& r);
// As convertMessage6Files, each file written anew by the format-5 File::Write.
errors::Result<std::vector<::orvane::bus::bus::File>> convertMessage5Files(
    const std::vector<::orvane::gw::message::message5::File>& files);

}  // namespace orvane::gw::handler
