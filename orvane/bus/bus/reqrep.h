// Both sides of a request and reply on the bus, as every service makes and answers them.
//
// Requester (`Call`): make the message for the subject, add "client-tcp-addr" when a device
// address is known and "id", set the BSON body of the request record (none for `NoBody`),
// `Call` with the requester's deadline; a `Call` error fails the request, so does a reply whose
// first "error" value is not empty (an error with that text); otherwise the reply body is
// decoded into the reply record, and a decode failure fails the request. `RequestReply` is the
// same call up to the reply message with the failures told apart (`Failure`), for a requester
// that answers each in its own words; `NewRequest` and `CheckReply` are its two halves, for one
// that waits on its own (`Message::Ask`).
//
// Responder (`Answer`): log "request id: %v" at trace level, make the reply on the empty
// subject, decode the request body (failure: "failed to unmarshal data: %v" at warn level and
// the decode error as "error"), do the work (failure: its text as "error"), encode the reply
// record (failure: "failed to marshal data: %v" at warn level and its text as "error"), then
// `Respond` exactly once ("failed to reply to nats: %v" at warn level when that fails).
//
// Thread safety: the functions hold no state; call them from any thread.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <type_traits>

#include "orvane/bus/bus/records.h"
#include "orvane/bus/pubsub/pubsub.h"
#include "orvane/common/lib/logger/logger.h"

namespace orvane::bus::bus {

namespace pubsub = ::orvane::bus::pubsub;

// The body of a request that carries none (the drive state request), and the reply record of
// a work that answers with an empty body.
struct NoBody {};

// The headers a requester sets.
struct CallHeaders {
  std::string ClientAddr;  // "client-tcp-addr", left out when empty (unless `KeepEmptyAddr`)
  std::string ID;          // "id"
  bool KeepEmptyAddr = false;  // "client-tcp-addr" also when empty (a peer without an address)
};

// How a request failed: its `Call` or wait (no responder, no reply in time, the bus closed),
// a non-empty first "error" value of the reply, or a reply body that does not decode.
enum class Failure { Send, ErrorReply, Unmarshal };

// A failed request: how, and the error (for `Failure::ErrorReply` an error of the "error" text).
struct CallError {
  Failure kind;
  errors::Error err;
};

// The request message: `subject`, the `headers`, the body when not empty.
pubsub::MessagePtr NewRequest(pubsub::Bus& bus, std::string_view subject, const CallHeaders& headers, Bytes body);

// The outcome of a request's wait as its requester reads it: a failed wait is `Failure::Send`,
// a reply with a non-empty first "error" value `Failure::ErrorReply`; otherwise the reply.
std::expected<pubsub::MessagePtr, CallError> CheckReply(errors::Result<pubsub::MessagePtr> reply);

// `NewRequest`, `Call` with `timeout`, `CheckReply`.
std::expected<pubsub::MessagePtr, CallError> RequestReply(pubsub::Bus& bus, std::string_view subject,
                                                          const CallHeaders& headers, Bytes body,
                                                          std::chrono::milliseconds timeout);

// The reply message of a request, checked: a `Call` error or a non-empty first "error" value
// fails it.
errors::Result<pubsub::MessagePtr> CallChecked(pubsub::Bus& bus, std::string_view subject, const CallHeaders& headers,
                                               Bytes body, std::chrono::milliseconds timeout);

template <class Rep, class Req>
errors::Result<Rep> Call(pubsub::Bus& bus, std::string_view subject, const CallHeaders& headers, const Req& req,
                            std::chrono::milliseconds timeout) {
  Bytes body;
  if constexpr (!std::is_same_v<Req, NoBody>) body = TRY(Marshal(req));
  auto reply = TRY(CallChecked(bus, subject, headers, std::move(body), timeout));
  if constexpr (std::is_same_v<Rep, NoBody>) {
    return NoBody{};
  } else {
    return Unmarshal<Rep>(reply->GetBody());
  }
}

// Answers `msg` with the result of `work` on its decoded body; exactly one `Respond`.
template <class Req, class Rep>
void Answer(pubsub::Bus& bus, const pubsub::MessagePtr& msg,
             const std::function<errors::Result<Rep>(const Req&)>& work) {
  namespace logger = ::orvane::common::lib::logger;
  logger::Tracef("request id: %v", msg->GetHeader("id"));
  auto reply = bus.Message("");
  errors::Result<Req> req = Req{};
  if constexpr (!std::is_same_v<Req, NoBody>) req = Unmarshal<Req>(msg->GetBody());
  if (!req) {
    logger::Warnf("failed to unmarshal data: %v", req.error());
    reply->AddHeader("error", req.error().Text());
  } else if (auto rep = work(*req); !rep) {
    reply->AddHeader("error", rep.error().Text());
  } else if constexpr (!std::is_same_v<Rep, NoBody>) {
    if (auto body = Marshal(*rep); !body) {
      logger::Warnf("failed to marshal data: %v", body.error());
      reply->AddHeader("error", body.error().Text());
    } else {
      reply->SetBody(std::move(*body));
    }
  }
  if (auto r = msg->Respond(reply); !r) logger::Warnf("failed to reply to nats: %v", r.error());
}

}  // namespace orvane::bus::bus
