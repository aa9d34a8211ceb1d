// The operator bus as every service sees it: subject-addressed messages, delivered one-way
// (`Send`) or as request and reply (`Call` / `Respond`), to handlers subscribed on subjects or
// patterns. A service holds a `Bus` and nothing else of the bus, so the in-process bus of the
// test server can be swapped for another without touching a service.
//
// Subjects are texts of parts separated by "."; in a subscription a part "*" stands for any one
// part and ">" for the rest of the subject. Header keys are case-sensitive; every header holds
// a list of text values in the order added.
//
// Ownership: messages and subscriptions are shared (`MessagePtr`, `SubscriptionPtr`); a
// delivered message is shared by the sender and the handler's thread.
// Thread safety: a `Bus` may be used from any thread. A `Message` is built by one thread before
// `Send` or `Call` and only read by the handler afterwards; the one hand-over between threads is
// the reply given to `Respond`, which the implementation guards.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "orvane/common/lib/errors/errors.h"

namespace orvane::bus::pubsub {

namespace errors = ::orvane::common::lib::errors;

class Message;
class Subscription;
using MessagePtr = std::shared_ptr<Message>;
using SubscriptionPtr = std::shared_ptr<Subscription>;

// A request delivered with `Message::Ask` whose reply has not been taken yet. Dropping it gives
// the request up (a late reply goes nowhere); the handler runs on.
class Pending {
 public:
  virtual ~Pending() = default;
  // Waits for the reply until `deadline`, or until `stop` is requested: the reply, or the error
  // `Call` gives past its timeout, or an error for the stop. Called once.
  virtual errors::Result<MessagePtr> Wait(std::chrono::steady_clock::time_point deadline, std::stop_token stop) = 0;
};

// Runs once for each delivered message.
using Handler = std::function<void(const MessagePtr&)>;

class Subscription {
 public:
  virtual ~Subscription() = default;
  // The subject or pattern given when subscribing.
  virtual std::string GetSubject() const = 0;
  // Ends the subscription. Returns once the handler calls of the deliveries already sent to it
  // have returned (a service's `Run` counts its handlers from that call).
  virtual errors::Result<void> Unsubscribe() = 0;
};

class Message {
 public:
  virtual ~Message() = default;
  // Appends `value` to the values of header `key`; returns this message, so calls chain.
  virtual Message& AddHeader(std::string_view key, std::string_view value) = 0;
  // The same, taking `value` over: a bus that keeps the text moves it in rather than copying it
  // (a header may be as long as a frame: an error text that names every tag of it). This
  // default copies.
  virtual Message& AddHeader(std::string_view key, std::string&& value) {
    return AddHeader(key, std::string_view(value));
  }
  // A literal goes as a view (neither of the two above is a better match for it).
  Message& AddHeader(std::string_view key, const char* value) { return AddHeader(key, std::string_view(value)); }
  // Delivers the message as a request and waits at most `timeout` for the reply, the message
  // the receiver passed to `Respond`.
  virtual errors::Result<MessagePtr> Call(std::chrono::milliseconds timeout) = 0;
  // Delivers the message as a request as `Call` does, without waiting for the reply: the
  // result's `Wait` waits for it. So one thread may have many requests answered at once. A bus
  // that cannot do so delivers the message when `Wait` is called, and waits as `Call` does
  // (this default; the message must then outlive the result).
  virtual errors::Result<std::unique_ptr<Pending>> Ask();
  virtual const std::vector<std::uint8_t>& GetBody() const = 0;
  // The first value of the header; "" when it is absent or has no values.
  virtual std::string GetHeader(std::string_view key) const = 0;
  // Every value of the header in the order added; empty when absent.
  virtual std::vector<std::string> GetHeaders(std::string_view key) const = 0;
  virtual std::string GetSubject() const = 0;
  // On a delivered message the subscription it arrived through; null otherwise.
  virtual SubscriptionPtr GetSubscription() const = 0;
  // Hands `reply` back to the requester of a message that arrived through `Call`.
  virtual errors::Result<void> Respond(const MessagePtr& reply) = 0;
  // Delivers the message one-way; does not wait for any handler.
  virtual errors::Result<void> Send() = 0;
  // Replaces the body; returns this message.
  virtual Message& SetBody(std::vector<std::uint8_t> body) = 0;
};

// The default `Ask`: the request is delivered and waited for by `Wait`, with `Call`.
inline errors::Result<std::unique_ptr<Pending>> Message::Ask() {
  class Later : public Pending {
   public:
    explicit Later(Message& m) : m_(m) {}
    errors::Result<MessagePtr> Wait(std::chrono::steady_clock::time_point deadline, std::stop_token stop) override {
      if (stop.stop_requested()) return errors::Errorf("call given up at the stop for subject: %v", m_.GetSubject());
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      return m_.Call(std::max(left, std::chrono::milliseconds(0)));
    }

   private:
    Message& m_;
  };
  return std::unique_ptr<Pending>(new Later(*this));
}

class Bus {
 public:
  virtual ~Bus() = default;
  // A new, empty message (no headers, empty body) addressed to `subject`.
  virtual MessagePtr Message(std::string_view subject) = 0;
  // Subscribes `handler` as a member of queue group `queue`: each message goes to one member.
  virtual errors::Result<SubscriptionPtr> QueueSubscribe(std::string_view subject, std::string_view queue,
                                                         Handler handler) = 0;
  virtual errors::Result<SubscriptionPtr> Subscribe(std::string_view subject, Handler handler) = 0;
};

}  // namespace orvane::bus::pubsub
