// `LegacyMessageRequestHandler`: serves one device message of format 3 or 4 that the gateway
// forwarded to the legacy API service as a `LegacyMessage` ("message3.request",
// "message4.request"). The service makes one per bus message.
//
// `Handle` asks the fiscal-drive state service for the drive, refuses drives it does not take
// files from, derives the shared key and seed, sends every file to the processor of its type
// and applet version group (table below), has the file saver store every processed file with
// its JSON document and answers one acknowledgement per device file, in the device's order.
//
//   applet group 0x0200, 0x0300   type 1  "receipt.encrypted.full.0"
//                                 type 2  "receipt.encrypted.short.0"
//                                 type 3  "zreport.encrypted.0"
//   applet group 0x0300           type 10 "receipt.encrypted.full.ext.0"
//
// Refusals (the reply carries Version, TerminalID, LocalTime = now, SenderID 0, the server
// message and no files):
//
//   drive state              format 4 (Version 4)            any other Version: error
//   State < 0                type 3, kUnknownStateText       "will not accept files due to unknown state of %v"
//   State bit 4 or bit 2     type 2, the lock text           the lock text
//   applet not 0x0207..0x03FF type 127, kUnknownStateText    "applet version %04x mismatch in DB for terminal id %v"
//
// The lock text is "%v is locked, reason code: %v" (terminal id, 2 when bit 2 is set, else 1).
// The applet version is only tested for a message with files: an empty one is answered with
// the bare reply. A file type without processor is acknowledged with type 255 and 16 zero
// bytes; a short receipt (type 2) from a drive whose policy holds {"1": 1} with type 32 and
// "policy violation".
//
// Failures, answered as an error (the device then gets no acknowledgement at all and sends
// its entries again): the state request, no drive public key, the key service, any processor
// request (call, "error" reply, undecodable reply, or a reply without acknowledgement) and any
// store. When several fail, the failure of the lowest file index is returned, so the same
// request always gets the same answer. A processor's own `Err` is not a failure: its
// acknowledgement is passed on and the file is not stored. Nothing is stored unless every
// processor request succeeded.
//
// With a `cut` (the stop of the test server): once it is given, a message that has not begun
// its store step fails with nothing stored (`fanout::ErrCut`), its waits for the drive state and
// the processors given up at once; a message already storing runs to its end.
//
// Metrics: the five request counters shared with the API service (orvane/api/handler).
//
// Lifetime: a handler lives for one request; the bus and key service it points to outlive it.
// Thread safety: `Handle` runs on its request's thread and the threads it starts; the bus and
// key service are shared with other requests and must allow concurrent calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "orvane/bus/bus/records.h"
#include "orvane/bus/fanout/fanout.h"
#include "orvane/bus/pubsub/pubsub.h"
#include "orvane/common/lib/errors/errors.h"
#include "orvane/common/lib/secret/key_service.h"

namespace orvane::legacy_api::handler {

namespace errors = ::orvane::common::lib::errors;
namespace pubsub = ::orvane::bus::pubsub;
namespace secret = ::orvane::common::lib::secret;

// The server message text of the "unknown state" and refused-applet replies (69 bytes).
inline constexpr std::string_view kUnknownStateText =
    "Fiscal Drive state is unknown in DB and will not accept receipt files";
// Server message types of format-4 refusals.
inline constexpr std::uint8_t kServerMessageLocked = 2;
inline constexpr std::uint8_t kServerMessageUnknownState = 3;
inline constexpr std::uint8_t kServerMessageAppletRefused = 127;
// Acknowledgement types the handler sets itself.
inline constexpr std::uint8_t kAckNoProcessor = 255;
inline constexpr std::uint8_t kAckPolicyViolation = 32;
inline constexpr std::string_view kPolicyViolationText = "policy violation";

// Applet version group (version with the low byte cleared) -> file type -> processor subject.
using versionsOfTypes = std::map<std::uint16_t, std::map<std::uint8_t, std::string>>;

// The one routing table of the process.
const versionsOfTypes& RoutingTable();
// The processor subject of a file; none when the group or the type has no entry.
std::optional<std::string_view> LookupSubject(std::uint16_t applet_version, std::uint8_t file_type);
// Whether files are taken from a drive with this applet version: 0x0207 to 0x03FF.
bool AppletAccepted(std::uint16_t applet_version);

struct LegacyMessageRequestHandler {
  std::shared_ptr<pubsub::Bus> buz;
  std::string clientTcpAddress;  // the device address, "client-tcp-addr"; may be empty
  std::shared_ptr<secret::KeyService> fks;
  std::chrono::milliseconds messageProcessDeadline{0};  // timeout of every Call for the request
  std::shared_ptr<::orvane::bus::fanout::Cut> cut;      // may be null: never cut

  // The reply to `req` or the failure, never both. `id` goes as "id" with every bus request.
  errors::Result<::orvane::bus::bus::LegacyMessage> Handle(std::string_view id,
                                                            const ::orvane::bus::bus::LegacyMessage& req) const;
};

}  // namespace orvane::legacy_api::handler
