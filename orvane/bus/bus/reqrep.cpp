#include "orvane/bus/bus/reqrep.h"

namespace orvane::bus::bus {

errors::Result<pubsub::MessagePtr> CallChecked(pubsub::Bus& bus, std::string_view subject, const CallHeaders& headers,
                                               Bytes body, std::chrono::milliseconds timeout) {
  auto msg = bus.Message(subject);
  if (!headers.ClientAddr.empty()) msg->AddHeader("client-tcp-addr", headers.ClientAddr);
  msg->AddHeader("id", headers.ID);
  if (!body.empty()) msg->SetBody(std::move(body));
  auto reply = TRY(msg->Call(timeout));
  if (const std::string failure = reply->GetHeader("error"); !failure.empty()) return errors::Error(failure);
  return reply;
}

}  // namespace orvane::bus::bus
