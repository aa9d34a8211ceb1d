/*
 * Builds a request message, sends it and sorts the outcome into a reply or a kind of failure.
 * RequestReply chains NewRequest, the message's Call and CheckReply; CallChecked runs that chain
 * and keeps only the error.
 */
#include "orvane/bus/bus/reqrep.h"

#include <utility>

namespace orvane::bus::bus {

pubsub::MessagePtr NewRequest(pubsub::Bus& bus, std::string_view subject, const CallHeaders& headers, Bytes body) {
  auto msg = bus.Message(subject);
  // Skipping the header lets the receiver tell an absent address from an empty one.
  if (!headers.ClientAddr.empty() || headers.KeepEmptyAddr) msg->AddHeader("client-tcp-addr", headers.ClientAddr);
  msg->AddHeader("id", headers.ID);
  if (!body.empty()) msg->SetBody(std::move(body));
  return msg;
}

std::expected<pubsub::MessagePtr, CallError> CheckReply(errors::Result<pubsub::MessagePtr> reply) {
  // Has to come first: a failed result holds no message to read a header from.
  if (!reply) return std::unexpected(CallError{Failure::Send, reply.error()});
  if (std::string failure = (*reply)->GetHeader("error"); !failure.empty()) {
    return std::unexpected(CallError{Failure::ErrorReply, errors::Error(failure)});
  }
  return std::move(*reply);
}

std::expected<pubsub::MessagePtr, CallError> RequestReply(pubsub::Bus& bus, std::string_view subject,
                                                          const CallHeaders& headers, Bytes body,
                                                          std::chrono::milliseconds timeout) {
  auto msg = NewRequest(bus, subject, headers, std::move(body));
  return CheckReply(msg->Call(timeout));
}

errors::Result<pubsub::MessagePtr> CallChecked(pubsub::Bus& bus, std::string_view subject, const CallHeaders& headers,
                                               Bytes body, std::chrono::milliseconds timeout) {
  auto reply = RequestReply(bus, subject, headers, std::move(body), timeout);
  // The failure kind is dropped here; callers that need it use RequestReply.
  if (!reply) return reply.error().err;
  return std::move(*reply);
}

}  // namespace orvane::bus::bus
