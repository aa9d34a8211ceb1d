/*
 * Answers one legacy device message by passing it through a fixed series of gates and then two
 * rounds of bus requests. Handle asks for the drive state, refuses unknown or locked drives,
 * answers empty messages, then needs the key material and an accepted applet version. Dispatch
 * sends each routed file to its processor; the loop after it turns the replies into
 * acknowledgements, a list of saves and the first failure. Storing comes last, so that a processor
 * failure leaves nothing stored. The routing table is built once and shared by all requests.
 */
#include "orvane/legacy-api/handler/handler.h"

#include <cstddef>
#include <string>
#include <vector>

#include "orvane/api/handler/dispatch.h"
#include "orvane/api/handler/routing.h"
#include "orvane/bus/fanout/fanout.h"
#include "orvane/common/lib/format/format.h"
#include "orvane/common/lib/logger/logger.h"

namespace orvane::legacy_api::handler {

namespace bus = ::orvane::bus::bus;
namespace fanout = ::orvane::bus::fanout;
namespace format = ::orvane::common::lib::format;
namespace logger = ::orvane::common::lib::logger;
namespace api = ::orvane::api::handler;

namespace {

versionsOfTypes Build() {
  versionsOfTypes t;
  for (std::uint16_t group : {0x0200, 0x0300}) {
    t[group][1] = bus::kReceiptEncryptedFull0;
    t[group][2] = bus::kReceiptEncryptedShort0;
    t[group][3] = bus::kZReportEncrypted0;
  }
  // Type 10 exists in this group alone: applet 0x0310 finds a subject for it, applet 0x0250 does
  // not.
  t[0x0300][10] = bus::kReceiptEncryptedFullExt0;
  return t;
}

constexpr std::uint8_t kShortReceipt = 2;

bus::LegacyMessage Skeleton(const bus::LegacyMessage& req) {
  bus::LegacyMessage rep;
  rep.Version = req.Version;
  rep.TerminalID = req.TerminalID;
  rep.LocalTime = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
  rep.SenderID = 0;
  return rep;
}

bus::LegacyMessage Refusal(const bus::LegacyMessage& req, std::uint8_t type, std::string_view text) {
  auto rep = Skeleton(req);
  rep.ServerMessageType = type;
  rep.ServerMessageContent.assign(text.begin(), text.end());
  return rep;
}

bool IsFormat4(const bus::LegacyMessage& req) { return req.Version == 4; }

// The processor request of file n.
bus::ProcessLegacyFileRequest processRequest(const api::fileProcessorContext<bus::LegacyMessage>& ctx,
                                             std::size_t n) {
  const auto& req = *ctx.req;
  return bus::ProcessLegacyFileRequest{
      .TerminalID = req.TerminalID,
      .SenderID = req.SenderID,
      .ProtoVersion = req.Version,
      .AppletVersion = ctx.appletVersion,
      .File = req.Files[n],
      .DHkey = ctx.dhkey,
      .Seed = ctx.seed,
      .CardPublicKey = ctx.xy,
      .KeyType = ctx.keyType,
  };
}

// A processor reply must carry an acknowledgement: one without is a failed request, logged as
// an undecodable reply.
errors::Error NoAck(const api::fileProcessorContext<bus::LegacyMessage>& ctx) {
  auto err = errors::Errorf("process receipt response for %v from %v has no acknowledgement", ctx.req->TerminalID,
                            ctx.clientTcpAddress);
  fanout::LogFailure(fanout::kProcessTexts, fanout::Failure::Unmarshal, ctx.req->TerminalID, ctx.clientTcpAddress,
                     err);
  return err;
}

}  // namespace

const versionsOfTypes& RoutingTable() {
  // Built on first use, which the language makes safe under concurrent calls, and not changed
  // afterwards. LookupSubject returns views into its strings, so entries must not be altered at
  // run time.
  static const versionsOfTypes t = Build();
  return t;
}

std::optional<std::string_view> LookupSubject(std::uint16_t applet_version, std::uint8_t file_type) {
  const auto& t = RoutingTable();
  // Clearing the low byte gives the group, for example 0x0310 becomes 0x0300.
  auto g = t.find(static_cast<std::uint16_t>(applet_version & 0xFF00));
  if (g == t.end()) return std::nullopt;
  auto s = g->second.find(file_type);
  if (s == g->second.end() || s->second.empty()) return std::nullopt;
  return std::string_view(s->second);
}

// The lower bound cuts inside group 0x02, so 0x0206 fails and 0x0207 passes; the high byte sets
// the upper end, so 0x03FF passes and 0x0400 fails.
bool AppletAccepted(std::uint16_t v) {
  const unsigned high = v >> 8;
  return v >= 0x0207 && (high == 0x02 || high == 0x03);
}

errors::Result<bus::LegacyMessage> LegacyMessageRequestHandler::Handle(std::string_view id,
                                                                       const bus::LegacyMessage& req) const {
  const std::string& tid = req.TerminalID;
  // Without a cut the default token is used, on which a stop can never be requested.
  const std::stop_token stop = cut ? cut->Token() : std::stop_token();
  const auto state = TRY(fanout::RequestState(*buz, id, tid, clientTcpAddress, messageProcessDeadline, stop));

  // Must come before the bit tests: a negative state such as -1 has bits 2 and 4 set as well and
  // would otherwise be reported as locked.
  if (state.State < 0) {
    api::FMStateCount().Inc({"unknown"});
    if (IsFormat4(req)) return Refusal(req, kServerMessageUnknownState, kUnknownStateText);
    return errors::Errorf("will not accept files due to unknown state of %v", tid);
  }
  if ((state.State & 4) != 0 || (state.State & 2) != 0) {
    api::FMStateCount().Inc({"locked"});
    // Bit 2 wins when both are set: state 6 gives reason 2, state 5 gives reason 1.
    const int reason = (state.State & 2) != 0 ? 2 : 1;
    const std::string text = format::Sprintf("%v is locked, reason code: %v", tid, reason);
    logger::Debugf("will not accept files due to locked state of %v", tid);
    if (IsFormat4(req)) return Refusal(req, kServerMessageLocked, text);
    return errors::Error(text);
  }

  // Counted after the state refusals but before the applet test, so files of a locked drive are
  // left out while those of a refused applet are included.
  api::RequestFilesCount().Add({"receipt"}, static_cast<double>(req.Files.size()));
  api::RequestAppletVersionCount().Inc({format::Sprintf("%04x", state.AppletVersion), format::Sprintf("%v", req.Version)});

  auto rep = Skeleton(req);
  if (req.Files.empty()) return rep;

  if (state.PublicKey.empty()) return errors::Errorf("public key for terminal id %v not found in db", tid);
  if (!fks) return errors::Errorf("no key service for terminal id %v", tid);
  // Key failures are found before the applet version is looked at, so a drive with both problems
  // gets the key error, even in format 4.
  const auto ctx = TRY(api::NewFileProcessorContext(req, state, *fks, clientTcpAddress));

  if (!AppletAccepted(state.AppletVersion)) {
    if (IsFormat4(req)) return Refusal(req, kServerMessageAppletRefused, kUnknownStateText);
    return errors::Errorf("applet version %04x mismatch in DB for terminal id %v", state.AppletVersion, tid);
  }

  // Dispatch: a routed file goes to its processor, any other is acknowledged here.
  rep.Files.resize(req.Files.size());
  const std::uint16_t applet = state.AppletVersion;
  // The two lists run in parallel: results[k] answers routes[k], whose n is the file's index in
  // the request. Files without a route are filled in through the callback that writes
  // rep.Files[i], which is why the reply is resized beforehand.
  const auto [routes, results] = api::Dispatch<bus::ProcessLegacyFileResponse>(
      *buz, id, ctx, [applet](const bus::LegacyFile& f) { return LookupSubject(applet, f.Type); },
      [](const bus::LegacyFile& f) { return format::Sprintf("t:%v", f.Type); },
      [&](std::size_t i) { rep.Files[i] = bus::LegacyFile{.Type = kAckNoProcessor, .Data = bus::Bytes(16, 0)}; },
      processRequest, messageProcessDeadline, stop);

  // Only the key "1" with the value 1 switches the refusal on; a missing key or another value
  // leaves it off.
  const bool policyRefusesShort = [&] {
    auto p = state.Policy.find("1");
    return p != state.Policy.end() && p->second == 1;
  }();
  std::vector<bus::SaveFilesRequest> saves;
  std::optional<errors::Error> failure;
  for (std::size_t k = 0; k < routes.size(); ++k) {
    const std::size_t n = routes[k].n;
    const auto& file = req.Files[n];
    if (!results[k] || !results[k]->AckFile) {
      const errors::Error err = results[k] ? NoAck(ctx) : results[k].error();
      // Returned before the counter is raised, so a cut is not counted as a processor error.
      if (errors::Is(err, fanout::ErrCut)) return fanout::ErrCut();  // nothing of it is stored
      api::RequestProcessErrorCount().Inc({"process"});
      // Keeps the first failure but goes on with the loop, so every failed file is counted.
      if (!failure) failure = err;
      continue;
    }
    const auto& res = *results[k];
    if (!res.Err.empty()) {
      logger::Debugf("error processing file of %v type %v: %v", tid, file.Type, res.Err);
    } else {
      saves.push_back(fanout::ToStore(tid, state.AppletVersion, file.Data, res));
    }
    rep.Files[n] = *res.AckFile;
    // Comes after the save was queued and the acknowledgement set. A refused short receipt is
    // therefore still stored, and the violation also replaces the acknowledgement of a processor
    // that reported its own error.
    if (file.Type == kShortReceipt && policyRefusesShort) {
      rep.Files[n] = bus::LegacyFile{.Type = kAckPolicyViolation,
                                     .Data = bus::Bytes(kPolicyViolationText.begin(), kPolicyViolationText.end())};
    }
  }
  // Has to stand before Store, since the saves of the files that succeeded are already queued.
  if (failure) return *failure;

  const fanout::SaveContext save{.ID = std::string(id), .TerminalID = tid, .ClientTcpAddress = clientTcpAddress, .Log = {}};
  if (auto stored = fanout::Store(*buz, save, fanout::SaveLog::TerminalOnly, saves, messageProcessDeadline,
                                  api::RequestProcessErrorCount(), cut.get());
      !stored) {
    return stored.error();
  }
  return rep;
}

}  // namespace orvane::legacy_api::handler
