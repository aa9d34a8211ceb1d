/*
 * Answers one device request: asks what the operator knows of the drive, runs a fixed row of
 * checks, sends every routed file to its processor at once and stores what comes back. The first
 * check that matches decides the answer, so moving one can change the status a device sees.
 * Acknowledgements sit at the index of their file, whatever order the processors answer in.
 * Nothing is stored before every routed call has succeeded, and the pending lock change goes only
 * after the stores. Refusals are responses with a status code; a failed key derivation, or a state
 * request that fails without being cut, leaves as an error.
 */
#include <string>
#include <vector>

#include "orvane/api/handler/handler.h"
#include "orvane/api/handler/routing.h"
#include "orvane/bus/bus/reqrep.h"
#include "orvane/bus/fanout/fanout.h"
#include "orvane/common/lib/format/format.h"
#include "orvane/common/lib/logger/logger.h"

namespace orvane::api::handler {

namespace bus = ::orvane::bus::bus;
namespace errors = ::orvane::common::lib::errors;
namespace fanout = ::orvane::bus::fanout;
namespace format = ::orvane::common::lib::format;
namespace logger = ::orvane::common::lib::logger;

namespace {

// The kStatus codes answer the request as a whole, the kAck codes a single file in a request that
// may still end with 0.
constexpr std::uint8_t kStatusFailed = 2;
constexpr std::uint8_t kStatusLocked = 10;
constexpr std::uint8_t kStatusTooOld = 11;
constexpr std::uint8_t kAckRejectedByPolicy = 1;
constexpr std::uint8_t kAckNoProcessor = 3;
constexpr std::string_view kRejectedByPolicy = "rejected by policy";

// AckFiles stays empty, so a refusal built here acknowledges no file.
bus::Response Status(std::uint8_t code, std::string notice = {}, std::uint8_t reason = 0) {
  bus::Response r;
  r.StatusInfo = bus::StatusInfo{.StatusCode = code, .ReasonCode = reason, .Notice = std::move(notice)};
  return r;
}

int Type(const bus::File& f) { return static_cast<int>(f.Type); }

// A file of type 1 to 5 whose acceptance drops a pending lock change.
bool CountsForLock(bus::FileType t) {
  const int v = static_cast<int>(t);
  return v >= 1 && v <= 5;
}

}  // namespace

// Indexes Files and follows ctx.req without a check, so n must be below the file count of a live
// request.
bus::ProcessFileRequest MessageRequestHandler::processRequest(const fileProcessorContext<bus::Request>& ctx,
                                                              std::size_t n) {
  return bus::ProcessFileRequest{
      .TerminalID = ctx.req->TerminalID,
      .SenderInfo = ctx.req->SenderInfo,
      .ProtoVersion = ctx.req->Version,
      .AppletVersion = ctx.appletVersion,
      .File = ctx.req->Files[n],
      .DHkey = ctx.dhkey,
      .Seed = ctx.seed,
      .CardPublicKey = ctx.xy,
      .KeyType = ctx.keyType,
  };
}

errors::Result<bus::Response> MessageRequestHandler::Handle(std::string_view id, const bus::Request& req) const {
  const std::string& tid = req.TerminalID;
  const std::string& addr = clientTcpAddress;

  const std::stop_token stop = cut ? cut->Token() : std::stop_token();
  // Cut by the stop before anything was stored: the device sends the request again.
  const auto cutOff = [&] {
    logger::Debugf("request of %v from %v cut by the stop: nothing of it stored", tid, addr);
    return Status(kStatusFailed);
  };

  // 1. What the operator knows of the drive.
  auto known = fanout::RequestState(*buz, id, tid, addr, messageProcessDeadline, stop);
  // Only a cut becomes a status here; the TRY below passes other errors to the caller.
  if (!known && errors::Is(known.error(), fanout::ErrCut)) return cutOff();
  const bus::FiscalDriveStateInfo state = TRY(std::move(known));

  // 2. A lone query or sync-state request, before every check.
  if (req.Files.size() == 1) {
    if (req.Files.front().Type == bus::FileType::FiscalSignQuery) {
      RequestFilesCount().Inc({"query"});
      return processQuery(req, state.PublicKey, state.ServerKeyID, addr);
    }
    if (req.Files.front().Type == bus::FileType::SyncState) {
      RequestFilesCount().Inc({"sync-state"});
      return processSyncState(req, state.PublicKey, state.ServerKeyID, state.State, state.AppletVersion, addr);
    }
  }

  // 3. A locked older drive.
  if (state.AppletVersion < 0x0400 && state.State >= 0 && (state.State & (4 | 2)) != 0) {
    // Negative states skip this check: -1 has every bit set and would look locked instead of
    // unknown.
    FMStateCount().Inc({"locked"});
    // State 3 has bit 2 and gives reason 2, state 5 has bit 4 and gives 1; with both bits, as in
    // 6, bit 2 wins.
    const int reason = (state.State & 2) != 0 ? 2 : 1;
    logger::Debugf("will not accept files due to locked state of %v", tid);
    return Status(kStatusLocked, format::Sprintf("%v is locked, reason code: %v", tid, reason), 1);
  }
  // 4. A drive the operator does not know.
  if (state.State < 0) {
    FMStateCount().Inc({"unknown"});
    return Status(kStatusFailed);
  }
  // 5. Counts.
  RequestFilesCount().Add({"receipt"}, static_cast<double>(req.Files.size()));
  // Drives without a key or with an old applet are counted by now, locked and unknown ones are
  // not.
  RequestAppletVersionCount().Inc({format::Sprintf("%04x", state.AppletVersion), format::Sprintf("%v", req.Version)});
  // 6. Nothing to do.
  if (req.Files.empty()) return Status(0);
  // 7. No key.
  if (state.PublicKey.empty()) {
    return Status(kStatusFailed, format::Sprintf("public key for terminal id %v not found in db", tid));
  }
  // 8. Keys.
  if (fks == nullptr) return errors::Errorf("no key service");
  // The keys are derived before the age check, so an old drive with an unusable key gets an error,
  // not status 11.
  const auto ctx = TRY(NewFileProcessorContext(req, state, *fks, addr));
  // 9. Too old.
  if (state.AppletVersion < 0x0300) {
    return Status(kStatusTooOld, format::Sprintf("data processor does not process for %v with applet version %04x",
                                                 tid, state.AppletVersion));
  }

  // 10. Fan-out: every routed file to its processor, at once.
  bus::Response answer = Status(0);
  // The slots must exist before Dispatch, whose callback writes into them by file index when a
  // file has no processor.
  answer.AckFiles.resize(req.Files.size());
  // results[r] belongs to routes[r], whose n is the file's index: if the middle one of three files
  // has no processor, the routes hold 0 and 2.
  const auto [routes, results] = Dispatch<bus::ProcessFileResponse>(
      *buz, id, ctx, [](const bus::File& f) { return LookupSubject(f.Type, f.Version); },
      [](const bus::File& f) { return format::Sprintf("t:%v, v:%v", Type(f), f.Version); },
      [&](std::size_t i) { answer.AckFiles[i] = bus::AckFile{.Status = kAckNoProcessor}; }, processRequest,
      messageProcessDeadline, stop);

  // 12. Collect, in file order.
  bool failed = false;
  bool cutDown = false;
  bool accepted = false;
  std::vector<bus::SaveFilesRequest> toStore;
  for (std::size_t r = 0; r < routes.size(); ++r) {
    const std::size_t n = routes[r].n;
    const bus::File& f = req.Files[n];
    if (!results[r]) {
      if (errors::Is(results[r].error(), fanout::ErrCut)) {
        cutDown = true;
      } else {
        RequestProcessErrorCount().Inc({"process"});
      }
      // The loop goes on after a failure so that each failed call is counted.
      failed = true;
      continue;
    }
    const bus::ProcessFileResponse& rep = *results[r];
    // A reply without acknowledgement leaves the device nothing to take: a failed call.
    if (!rep.AckFile) {
      logger::Warnf("no acknowledgement in process receipt response for %v from %v", tid, addr);
      RequestProcessErrorCount().Inc({"process"});
      failed = true;
      continue;
    }
    if (!rep.Err.empty()) {
      logger::Debugf("error processing file of %v type %v: %v", tid, Type(f), rep.Err);
    } else {
      // Queued before the policy is applied, so a short receipt rejected below is still stored.
      toStore.push_back(fanout::ToStore(tid, state.AppletVersion, f.TlvEncodedFile, rep));
    }
    bus::AckFile& ack = answer.AckFiles[n];
    ack = *rep.AckFile;
    if (f.Type == bus::FileType::ShortReceipt) {
      if (const auto p = state.Policy.find("1"); p != state.Policy.end() && p->second == 1) {
        // The 1 written here also keeps the receipt from setting accepted; Body and Tag stay the
        // processor's.
        ack.Status = kAckRejectedByPolicy;
        ack.Header.assign(kRejectedByPolicy.begin(), kRejectedByPolicy.end());
      }
    }
    if (state.AppletVersion >= 0x0400 && CountsForLock(f.Type) && ack.Status == 0) accepted = true;
  }
  // 13. Any failed call fails the request: nothing stored, the lock table untouched.
  if (cutDown) return cutOff();
  if (failed) return Status(kStatusFailed);

  // 15. Store every processed file, at once (unless the stop cut the request first).
  const fanout::SaveContext save{.ID = std::string(id), .TerminalID = tid, .ClientTcpAddress = addr, .Log = {}};
  if (auto stored = fanout::Store(*buz, save, fanout::SaveLog::TerminalAndSeq, toStore, messageProcessDeadline,
                                  RequestProcessErrorCount(), cut.get());
      !stored) {
    if (errors::Is(stored.error(), fanout::ErrCut)) return cutOff();
    // The filled acknowledgements are dropped here, so the device sees none unless the stores
    // succeeded.
    return Status(kStatusFailed);
  }
  // 14. Only a request that succeeded drops the drive's pending lock change.
  if (accepted && fmStateHandler) fmStateHandler->UnsetLockState(tid);
  return answer;
}

}  // namespace orvane::api::handler
