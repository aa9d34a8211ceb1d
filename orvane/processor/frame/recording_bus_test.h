// A bus for processor tests that records every message published through it, in order, and
// the message record a test reads back (subject, headers, body, report fields).
//
// Thread safety: `Send` and `Take` may be called from any thread.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvane/bus/pubsub/pubsub.h"
#include "orvane/common/lib/errors/errors.h"

namespace orvane::processor::frame::testing {

namespace pubsub = ::orvane::bus::pubsub;
namespace errors = ::orvane::common::lib::errors;

// A message as published.
struct Sent {
  std::string Subject;
  std::map<std::string, std::vector<std::string>> Headers;
  std::string Body;

  std::vector<std::string> H(const std::string& k) const {
    auto it = Headers.find(k);
    return it == Headers.end() ? std::vector<std::string>{} : it->second;
  }
  // The value of a report body's field line "key = value" (first line of a multi-line value).
  std::string Field(std::string_view key) const {
    const std::string k = "\n" + std::string(key) + " = ";
    const std::string b = "\n" + Body;
    const auto at = b.find(k);
    if (at == std::string::npos) return "<none>";
    const auto from = at + k.size();
    return b.substr(from, b.find('\n', from) - from);
  }
  // Whether a report body holds the field line of `key`.
  bool HasField(std::string_view key) const {
    return ("\n" + Body).find("\n" + std::string(key) + " = ") != std::string::npos;
  }
  // The value of a report body's field "key = value": up to the line feed before the next
  // field line of `keys`, or, for the last field, before the empty line ahead of the stack.
  std::string Field(std::string_view key, const std::vector<std::string>& keys) const {
    const std::string b = "\n" + Body;
    const std::string k = "\n" + std::string(key) + " = ";
    const auto at = b.find(k);
    if (at == std::string::npos) return "<none>";
    const auto from = at + k.size();
    std::size_t end = std::string::npos;
    for (const auto& other : keys) {
      if (other == key) continue;
      const auto o = b.find("\n" + other + " = ", from - 1);
      if (o != std::string::npos && o < end) end = o;
    }
    if (end == std::string::npos) end = b.find("\n\n", from);
    if (end == std::string::npos) end = b.size();
    return b.substr(from, end - from);
  }
};

// A bus whose `Send` records the message synchronously (publish order kept).
class RecordingBus : public pubsub::Bus, public std::enable_shared_from_this<RecordingBus> {
 public:
  class Msg : public pubsub::Message {
   public:
    Msg(std::string s, RecordingBus* b) : bus_(b) { m_.Subject = std::move(s); }
    Message& AddHeader(std::string_view k, std::string_view v) override {
      m_.Headers[std::string(k)].emplace_back(v);
      return *this;
    }
    errors::Result<pubsub::MessagePtr> Call(std::chrono::milliseconds) override { return errors::Errorf("no call"); }
    const std::vector<std::uint8_t>& GetBody() const override { return body_; }
    std::string GetHeader(std::string_view k) const override {
      auto v = m_.H(std::string(k));
      return v.empty() ? "" : v[0];
    }
    std::vector<std::string> GetHeaders(std::string_view k) const override { return m_.H(std::string(k)); }
    std::string GetSubject() const override { return m_.Subject; }
    pubsub::SubscriptionPtr GetSubscription() const override { return nullptr; }
    errors::Result<void> Respond(const pubsub::MessagePtr&) override { return errors::Errorf("no respond"); }
    errors::Result<void> Send() override {
      m_.Body.assign(body_.begin(), body_.end());
      std::lock_guard l(bus_->mu_);
      bus_->sent_.push_back(m_);
      return {};
    }
    Message& SetBody(std::vector<std::uint8_t> b) override {
      body_ = std::move(b);
      return *this;
    }

   private:
    RecordingBus* bus_;
    Sent m_;
    std::vector<std::uint8_t> body_;
  };

  pubsub::MessagePtr Message(std::string_view subject) override { return std::make_shared<Msg>(std::string(subject), this); }
  errors::Result<pubsub::SubscriptionPtr> QueueSubscribe(std::string_view, std::string_view, pubsub::Handler) override {
    return errors::Errorf("no subscriptions");
  }
  errors::Result<pubsub::SubscriptionPtr> Subscribe(std::string_view, pubsub::Handler) override {
    return errors::Errorf("no subscriptions");
  }
  std::vector<Sent> Take() {
    std::lock_guard l(mu_);
    return std::exchange(sent_, {});
  }

 private:
  std::mutex mu_;
  std::vector<Sent> sent_;
};

}  // namespace orvane::processor::frame::testing
