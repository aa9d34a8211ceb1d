/*
 * Makes the bus requests behind one device message and publishes address reports. CallRaw sends a
 * message, waits for the reply and separates a failed call from a reply that carries an "error"
 * header; the Call template wraps it with encoding and decoding. RequestState and SaveAll both go
 * through Call, each with its own log callback, and SaveAll runs one Call per file on the threads
 * of RunAll. PublishIPStats stands apart: it sends one way and waits for no answer.
 */
#include "orvane/legacy-api/fanout/fanout.h"

#include "orvane/common/lib/format/format.h"
#include "orvane/common/lib/logger/logger.h"

namespace orvane::legacy_api::fanout {

namespace format = ::orvane::common::lib::format;
namespace logger = ::orvane::common::lib::logger;

errors::Result<pubsub::MessagePtr> CallRaw(pubsub::Bus& buz, std::string_view subject, const bus::CallHeaders& headers,
                                           bus::Bytes body, std::chrono::milliseconds timeout, const FailureLog& log) {
  auto msg = buz.Message(subject);
  if (!headers.ClientAddr.empty()) msg->AddHeader("client-tcp-addr", headers.ClientAddr);
  msg->AddHeader("id", headers.ID);
  if (!body.empty()) msg->SetBody(std::move(body));
  auto reply = msg->Call(timeout);
  if (!reply) {
    // The log callback may be empty, and calling an empty std::function throws, hence the test
    // before each use.
    if (log) log(Failure::Send, reply.error());
    return reply.error();
  }
  // Tested before the reply is handed on, so Call does not try to decode the body of a reply that
  // reports an error.
  if (const std::string failure = (*reply)->GetHeader("error"); !failure.empty()) {
    errors::Error err(failure);
    if (log) log(Failure::ErrorReply, err);
    return err;
  }
  return reply;
}

errors::Result<bus::FiscalDriveStateInfo> RequestState(pubsub::Bus& buz, std::string_view id,
                                                       std::string_view terminal_id, std::string_view client_addr,
                                                       std::chrono::milliseconds timeout) {
  const auto log = [&](Failure f, const errors::Error& err) {
    switch (f) {
      case Failure::Send:
        logger::Warnf("failed to send fm info state request for %v from %v: %v", terminal_id, client_addr, err);
        break;
      case Failure::ErrorReply:
        logger::Warnf("error from fm info state request for %v from %v: %v", terminal_id, client_addr, err);
        break;
      case Failure::Unmarshal:
        logger::Warnf("failed to unmarshal fm info state response for %v from %v: %v", terminal_id, client_addr, err);
        break;
    }
  };
  // The device address goes only into the log texts. ClientAddr stays empty, which makes CallRaw
  // leave out "client-tcp-addr".
  return Call<bus::FiscalDriveStateInfo>(buz, format::Sprintf("fm.info.state.%v", terminal_id),
                                         bus::CallHeaders{.ClientAddr = "", .ID = std::string(id)}, bus::NoBody{},
                                         timeout, log);
}

std::vector<errors::Result<bus::SavedFilePathsResponse>> SaveAll(pubsub::Bus& buz, const SaveContext& ctx,
                                                                 std::span<const bus::SaveFilesRequest> saves,
                                                                 std::chrono::milliseconds timeout) {
  const bus::CallHeaders headers{.ClientAddr = ctx.ClientTcpAddress, .ID = ctx.ID};
  return RunAll(saves, [&](const bus::SaveFilesRequest& save) {
    return Call<bus::SavedFilePathsResponse>(buz, "sender.file.save", headers, save, timeout,
                                             [&](Failure f, const errors::Error& err) {
                                               // Runs on the thread of the failed save, so several
                                               // saves may call ctx.Log at the same time and it
                                               // must allow that.
                                               if (ctx.Log) ctx.Log(f, save, err);
                                             });
  });
}

void PublishIPStats(pubsub::Bus& buz, std::string_view client_addr, std::string_view terminal_id,
                    std::string_view closed_by, std::string_view error_text) {
  const auto colon = client_addr.find(':');
  if (colon == std::string_view::npos) return;
  auto msg = buz.Message("ip.stats");
  msg->AddHeader("ip-addr", client_addr.substr(0, colon))
      .AddHeader("terminal-id", terminal_id)
      .AddHeader("closed-by", closed_by)
      .AddHeader("error", error_text);
  (void)msg->Send();
}

}  // namespace orvane::legacy_api::fanout
