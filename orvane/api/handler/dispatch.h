// The dispatch of a device request's files to their processors, as both operator API services
// (formats 5/6 and the legacy formats 3/4) do it; each service keeps its own request and reply
// records, its routing table and its acknowledgement of a file without a processor.
//
// Dispatch (`Dispatch`): for every file, in the device's order, the service's routing gives
// the processor subject: the file is counted under it in "request_subject_count" and routed.
// A file without a subject is counted under "n/a", the text "bad file type <i>/<count>:
// <address> <terminal id> <type>" is logged at trace level and published on "ip.stats" as
// "bad-file-type-version" (bus/ipstats.h), and the service acknowledges it itself. Then every
// routed file is sent to its processor at once (`fanout::ProcessAll`) with the processor request
// the service makes of the context and the file's index.
//
// Ownership: the context borrows the request (`req`), which outlives the dispatch; everything
// else is borrowed for the call. Thread safety: the context is read-only once made; `Dispatch`
// may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvane/api/handler/routing.h"
#include "orvane/bus/bus/ipstats.h"
#include "orvane/bus/bus/records.h"
#include "orvane/bus/fanout/fanout.h"
#include "orvane/bus/pubsub/pubsub.h"
#include "orvane/common/lib/codec/hex.h"
#include "orvane/common/lib/errors/errors.h"
#include "orvane/common/lib/format/format.h"
#include "orvane/common/lib/logger/logger.h"
#include "orvane/common/lib/secret/key_service.h"

namespace orvane::api::handler {

// What the processor requests of one device request `Req` (a `bus::Request` or a
// `bus::LegacyMessage`) share, read-only once made.
template <class Req>
struct fileProcessorContext {
  const Req* req = nullptr;
  std::uint16_t appletVersion = 0;
  ::orvane::bus::bus::Bytes dhkey;  // the 64-byte shared key
  ::orvane::bus::bus::Bytes xy;     // the drive's public key
  int keyType = 0;
  ::orvane::bus::bus::Bytes seed;  // 32 bytes
  std::string clientTcpAddress;
};

// The context of `req` from the device address `addr` for the drive `state`: the key service
// `fks` derives the shared key and the seed from the drive's public key and the operator key;
// the public key's hex text is decoded. Fails with the key service's or the decoder's error.
template <class Req>
::orvane::common::lib::errors::Result<fileProcessorContext<Req>> NewFileProcessorContext(
    const Req& req, const ::orvane::bus::bus::FiscalDriveStateInfo& state,
    ::orvane::common::lib::secret::KeyService& fks, std::string addr) {
  auto keys = TRY(fks.GenerateDHKey(state.PublicKey, state.ServerKeyID));
  auto xy = TRY(::orvane::common::lib::codec::DecodeHex(state.PublicKey));
  return fileProcessorContext<Req>{
      .req = &req,
      .appletVersion = state.AppletVersion,
      .dhkey = std::move(keys.DHkey),
      .xy = std::move(xy),
      .keyType = state.KeyType,
      .seed = std::move(keys.Seed),
      .clientTcpAddress = std::move(addr),
  };
}

// The routed files of a request (file index and subject, in file order) and the processor
// result of each, in the same order.
template <class Rep>
struct Dispatched {
  std::vector<::orvane::bus::fanout::Route> routes;
  std::vector<::orvane::common::lib::errors::Result<Rep>> results;
};

// Dispatches the files of `*ctx.req` (above) with the bus request id `id`: `subject(file)` is
// the file's processor subject (or none), `typeText(file)` the type part of the "bad file type"
// text, `noProcessor(i)` acknowledges file `i` that has none, and `request(ctx, n)` is the
// processor request of routed file `n`; each processor call waits at most `timeout` and gives up
// at `stop`.
template <class Rep, class Req, class Subject, class TypeText, class NoProcessor, class MakeRequest>
Dispatched<Rep> Dispatch(::orvane::bus::pubsub::Bus& buz, std::string_view id, const fileProcessorContext<Req>& ctx,
                         const Subject& subject, const TypeText& typeText, const NoProcessor& noProcessor,
                         const MakeRequest& request, std::chrono::milliseconds timeout, std::stop_token stop) {
  namespace fanout = ::orvane::bus::fanout;
  namespace format = ::orvane::common::lib::format;
  namespace logger = ::orvane::common::lib::logger;
  const Req& req = *ctx.req;
  const std::string& tid = req.TerminalID;
  const std::string& addr = ctx.clientTcpAddress;
  Dispatched<Rep> d;
  for (std::size_t i = 0; i < req.Files.size(); ++i) {
    if (const std::optional<std::string_view> s = subject(req.Files[i])) {
      RequestSubjectCount().Inc({std::string(*s)});
      d.routes.push_back(fanout::Route{.n = i, .subject = std::string(*s)});
      continue;
    }
    const std::string bad =
        format::Sprintf("bad file type %v/%v: %v %v %v", i, req.Files.size(), addr, tid, typeText(req.Files[i]));
    logger::Tracef("%v", bad);
    ::orvane::bus::bus::PublishIPStats(buz, addr, tid, "bad-file-type-version", bad);
    RequestSubjectCount().Inc({"n/a"});
    noProcessor(i);
  }
  d.results = fanout::ProcessAll<Rep>(
      buz, id, tid, addr, std::span<const fanout::Route>(d.routes), [&](std::size_t n) { return request(ctx, n); },
      timeout, std::move(stop));
  return d;
}

}  // namespace orvane::api::handler
