// `MessageRequestHandler`: serves one device request of message format 6 or 5 that the
// gateway forwarded to the operator API service. The service makes one per bus message.
//
// `Handle` answers the request (every StatusInfo field not named is zero or empty):
//
//   StatusCode  ReasonCode  Notice                                   AckFiles
//   0           0                                                    one slot per file, in the
//                                                                    request's order
//   0           0                                                    none: the request has no files
//   2           0                                                    none: the drive's state is
//                                                                    negative, or a processor call or
//                                                                    a store failed for any file
//   2           0           "public key for terminal id %v not       none: the drive has no key
//                           found in db"
//   10          1           "%v is locked, reason code: %v" (2 for   none: an older drive (applet
//                           State bit 2, else 1 for bit 4)           below 0x0400) is locked
//   11          0           "data processor does not process for     none: applet below 0x0300
//                           %v with applet version %04x"
//
// and a lone type-200 or type-201 file gets the answers below, whatever the drive's state, lock
// or applet version. `Handle` fails (no Response) when the drive state cannot be had or the key
// service fails; the service then replies with the error only.
//
// Slots: status 3 for a file with no processor subject (and "ip.stats" published when the device
// address has a ":"); status 1 with the header "rejected by policy" for a short receipt when the
// drive's policy "1" is 1 (the file is still stored); otherwise the processor's acknowledgement
// unchanged. A processor reply with a non-empty `Err` keeps its acknowledgement and is not
// stored. A processor that cannot be called, answers an "error", answers something that does not
// decode, or answers without acknowledgement fails the whole request (StatusCode 2, nothing
// stored), so the device sends its files again and nothing is lost; so does a failed store.
//
// Processor calls run one thread per routed file, all at once, then the stores one thread per
// processed file (orvane/bus/fanout). Every bus request carries the request's "id"; every
// `Call` waits at most `messageProcessDeadline`.
//
// With a `cut` (the stop of the test server): once it is given, a request that has not begun
// its store step is answered StatusCode 2 with nothing stored, its waits for the drive state and
// the processors given up at once; a request already storing runs to its end.
//
// A drive's pending lock change (the lock table) is dropped, by publishing
// "fm.state.unset.<terminal id>", once a request of a drive of applet 0x0400 or later had a file
// of type 1 to 5 accepted (status 0) and every store succeeded: a request that fails keeps the
// change for the next sync-state answer.
//
// The two answers the service gives itself, without a processor, when a request holds a
// single file of type 200 or 201.
//
// Fiscal-sign query (`processQuery`), type 200. Only the file's header is read:
//
//   0..7    receipt sequence number, BCD8
//   8..15   receipt date-time, packed time (wall clock of the local zone)
//   16..21  the fiscal sign as the device has it
//
// (further bytes ignored). The sign is recomputed from the drive's seed. Answers:
//   confirmed          StatusCode 0, one acknowledgement with every field empty (Status 0)
//   unconfirmed        StatusCode 0, one acknowledgement with only Status 2: a header shorter
//                      than 22 bytes, a sequence number with a non-decimal digit, a time that
//                      does not unpack, a terminal id that does not parse, or a sign that
//                      differs (the only case logged, at warn level, the computed sign masked)
//   key service failed StatusCode 11, no acknowledgement
//
// Sync state (`processSyncState`), type 201. The header is the drive's 8-byte sync challenge.
// A registered drive (State >= 0 with bit 1) gets a lock change, a lock when State has bit 2
// or 4 and an unlock otherwise; any other drive no lock change. The time update is on, the fix
// setting on for applet 0x0400 exactly, POS unlock and shrink off; then the hook, when there is
// one, may change the six settings. Answers:
//   frame made         StatusCode 0, one acknowledgement with Status 0 and the 64-byte frame
//                      as Body
//   unusable header    StatusCode 0, one acknowledgement with only Status 2: a header that is
//                      not 8 bytes, or a terminal id that does not parse
//   key service failed StatusCode 11, no acknowledgement (also for a shared key too short to
//                      protect a frame); the hook is then not called, so no pending change is
//                      handed out for a frame that is never made
//
// Neither answer fails: whatever goes wrong becomes an answer. No key, seed or full computed
// sign is ever logged.
//
// Lifetime: a handler lives for one request; what it points to outlives it.
// Thread safety: a handler is used by its request's task (and the tasks that task starts); the
// bus, key service, hook and lock table it points to are shared with other requests.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "orvane/api/handler/dispatch.h"
#include "orvane/api/handler/fm_state.h"
#include "orvane/api/handler/sync_state.h"
#include "orvane/bus/bus/records.h"
#include "orvane/bus/fanout/fanout.h"
#include "orvane/bus/pubsub/pubsub.h"
#include "orvane/common/lib/errors/errors.h"
#include "orvane/common/lib/secret/key_service.h"

namespace orvane::api::handler {

struct MessageRequestHandler {
  std::shared_ptr<pubsub::Bus> buz;
  std::string clientTcpAddress;  // the device connection's address, "client-tcp-addr"
  std::shared_ptr<::orvane::common::lib::secret::KeyService> fks;
  std::chrono::milliseconds messageProcessDeadline{0};  // timeout of every Call for the request
  SyncStateHandler syncStateHandler;                    // may be empty
  std::shared_ptr<FMStateHandler> fmStateHandler;       // may be null
  std::shared_ptr<::orvane::bus::fanout::Cut> cut;      // may be null: never cut

  // Serves the request `req`; `id` is the bus request's "id", passed on to every bus request
  // made for it.
  ::orvane::common::lib::errors::Result<::orvane::bus::bus::Response> Handle(std::string_view id,
                                                                             const ::orvane::bus::bus::Request& req) const;

  // The processor request for file `n` of the request.
  static ::orvane::bus::bus::ProcessFileRequest processRequest(const fileProcessorContext<::orvane::bus::bus::Request>& ctx,
                                                               std::size_t n);

  // The answer to a lone fiscal-sign query: `req`'s first file, the drive's public key as hex
  // text, the server key id and the device address.
  ::orvane::bus::bus::Response processQuery(const ::orvane::bus::bus::Request& req, std::string_view publicKey,
                                            std::string_view serverKeyID, std::string_view addr) const;
  // The answer to a lone sync-state request: as above, with the drive's state and applet
  // version.
  ::orvane::bus::bus::Response processSyncState(const ::orvane::bus::bus::Request& req, std::string_view publicKey,
                                                std::string_view serverKeyID, int state, std::uint16_t appletVersion,
                                                std::string_view addr) const;
};

}  // namespace orvane::api::handler
