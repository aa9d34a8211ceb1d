#include "orvane/test-server/service/local_bus.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <stop_token>
#include <vector>

#include "orvane/common/lib/logger/logger.h"

namespace orvane::test_server::service {

namespace logger = ::orvane::common::lib::logger;

namespace {

std::vector<std::string> SplitParts(std::string_view subject) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const auto dot = subject.find('.', start);
    if (dot == std::string_view::npos) {
      parts.emplace_back(subject.substr(start));
      return parts;
    }
    parts.emplace_back(subject.substr(start, dot - start));
    start = dot + 1;
  }
}

}  // namespace

class localSubscription;

struct localHandler {
  std::vector<std::string> parts;
  pubsub::Handler handler;
  std::shared_ptr<localSubscription> subscription;
  std::weak_ptr<localBus::Core> bus;

  // Deliveries sent whose handler call has not returned yet.
  std::mutex mu;
  std::condition_variable cv;
  int sent = 0;

  // Waits until every delivery sent so far has returned from its handler call.
  void WaitSent() {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return sent == 0; });
  }
};

namespace {

// Counts one delivery from its `Send` until its task is gone: the handler call returned, or the
// task was dropped unrun. The task holds it, and a task is destroyed on its thread once it ran.
class Sent {
 public:
  explicit Sent(std::shared_ptr<localHandler> h) : h_(std::move(h)) {
    std::lock_guard l(h_->mu);
    ++h_->sent;
  }
  Sent(const Sent&) = delete;
  Sent& operator=(const Sent&) = delete;
  ~Sent() {
    std::lock_guard l(h_->mu);
    if (--h_->sent == 0) h_->cv.notify_all();
  }

 private:
  std::shared_ptr<localHandler> h_;
};

}  // namespace

class localSubscription : public pubsub::Subscription {
 public:
  localSubscription(std::string subject, std::weak_ptr<localHandler> handler, std::weak_ptr<localBus::Core> bus)
      : subject_(std::move(subject)), handler_(std::move(handler)), bus_(std::move(bus)) {}

  std::string GetSubject() const override { return subject_; }

  // Removes the table entry only when it is still this subscription's own: a later
  // subscription on the same subject text stays when an earlier one ends. Then waits until the
  // deliveries already sent to this subscription's handler have returned from its call: one
  // sent just before may not have reached the handler yet, and whoever unsubscribes and then
  // waits for the handlers it knows of would miss it.
  errors::Result<void> Unsubscribe() override {
    if (auto core = bus_.lock()) {
      std::unique_lock l(core->lock);
      auto it = core->handlers.find(subject_);
      if (it != core->handlers.end()) {
        const std::weak_ptr<localHandler>& own = handler_;
        const bool same = !own.owner_before(it->second) && !it->second.owner_before(own);
        if (same) core->handlers.erase(it);
      }
    }
    if (auto h = handler_.lock()) h->WaitSent();
    return {};
  }

 private:
  std::string subject_;
  std::weak_ptr<localHandler> handler_;
  std::weak_ptr<localBus::Core> bus_;
};

namespace {

// A failure about one subject: "<sentinel text>: <subject>", recognised by its sentinel.
class SubjectCause : public errors::Cause {
 public:
  SubjectCause(errors::CausePtr sentinel, std::string subject)
      : sentinel_(std::move(sentinel)), subject_(std::move(subject)) {}
  std::string Text() const override { return sentinel_->Text() + ": " + subject_; }
  errors::CausePtr Unwrap() const override { return sentinel_; }

 private:
  errors::CausePtr sentinel_;
  std::string subject_;
};

errors::Error SubjectError(const errors::ErrorFactory& sentinel, const std::string& subject,
                           std::source_location loc = std::source_location::current()) {
  return errors::Errorsfl(std::make_shared<SubjectCause>(sentinel.reason(), subject), loc, "%v: %v",
                          sentinel.Text(), subject);
}

// The one-place reply hand-over of a `Call`, owned jointly by the caller and the handler.
struct ReplySlot {
  std::mutex mu;
  std::condition_variable cv;
  pubsub::MessagePtr reply;
  bool full = false;
};

// The caller's side of a delivered request: the reply slot it waits on.
class Waiting : public pubsub::Pending {
 public:
  Waiting(std::string subject, std::shared_ptr<ReplySlot> slot) : subject_(std::move(subject)), slot_(std::move(slot)) {}

  errors::Result<pubsub::MessagePtr> Wait(std::chrono::steady_clock::time_point deadline,
                                          std::stop_token stop) override {
    // Made before the slot's lock is taken: a stop requested already runs it here, at once.
    std::stop_callback wake(stop, [this] {
      std::lock_guard l(slot_->mu);
      slot_->cv.notify_all();
    });
    std::unique_lock l(slot_->mu);
    if (!slot_->cv.wait_until(l, deadline, [&] { return slot_->full || stop.stop_requested(); })) {
      return SubjectError(ErrCallTimeout, subject_);
    }
    if (!slot_->full) return SubjectError(ErrCallStopped, subject_);
    return slot_->reply;
  }

 private:
  std::string subject_;
  std::shared_ptr<ReplySlot> slot_;
};

class localMessage : public pubsub::Message, public std::enable_shared_from_this<localMessage> {
 public:
  localMessage(std::string subject, std::shared_ptr<localHandler> handler)
      : subject_(std::move(subject)), handler_(std::move(handler)) {}

  using pubsub::Message::AddHeader;

  pubsub::Message& AddHeader(std::string_view key, std::string_view value) override {
    header_[std::string(key)].emplace_back(value);
    return *this;
  }

  pubsub::Message& AddHeader(std::string_view key, std::string&& value) override {
    header_[std::string(key)].push_back(std::move(value));
    return *this;
  }

  pubsub::Message& SetBody(std::vector<std::uint8_t> body) override {
    body_ = std::move(body);
    return *this;
  }

  const std::vector<std::uint8_t>& GetBody() const override { return body_; }
  std::string GetSubject() const override { return subject_; }

  std::string GetHeader(std::string_view key) const override {
    auto it = header_.find(key);
    if (it == header_.end() || it->second.empty()) return "";
    return it->second.front();
  }

  std::vector<std::string> GetHeaders(std::string_view key) const override {
    auto it = header_.find(key);
    if (it == header_.end()) return {};
    return it->second;
  }

  pubsub::SubscriptionPtr GetSubscription() const override {
    if (!handler_) return nullptr;
    return handler_->subscription;
  }

  errors::Result<void> Send() override {
    if (!handler_) return NoHandler();
    return Start();
  }

  errors::Result<pubsub::MessagePtr> Call(std::chrono::milliseconds timeout) override {
    auto pending = TRY(Ask());
    return pending->Wait(std::chrono::steady_clock::now() + timeout, std::stop_token());
  }

  errors::Result<std::unique_ptr<pubsub::Pending>> Ask() override {
    if (!handler_) return NoHandler();
    auto slot = std::make_shared<ReplySlot>();
    {
      std::lock_guard l(mu_);
      callback_ = slot;
    }
    TRY(Start());
    return std::unique_ptr<pubsub::Pending>(new Waiting(subject_, std::move(slot)));
  }

  errors::Result<void> Respond(const pubsub::MessagePtr& reply) override {
    std::shared_ptr<ReplySlot> slot;
    {
      std::lock_guard l(mu_);
      slot = callback_;
    }
    if (!slot) return {};
    if (!reply) return errors::Errorf("no reply message to hand over for subject: %v", subject_);
    std::lock_guard l(slot->mu);
    if (slot->full) return {};  // a second reply is dropped
    slot->reply = reply;
    slot->full = true;
    slot->cv.notify_all();
    return {};
  }

 private:
  errors::Error NoHandler() const { return SubjectError(ErrNoHandler, subject_); }
  errors::Result<void> Start();

  std::string subject_;
  std::map<std::string, std::vector<std::string>, std::less<>> header_;
  std::vector<std::uint8_t> body_;
  std::shared_ptr<localHandler> handler_;
  std::mutex mu_;  // guards callback_, the one field the handler's thread reads after the hand-off
  std::shared_ptr<ReplySlot> callback_;
};


errors::Result<void> localMessage::Start() {
  auto core = handler_->bus.lock();
  if (!core) return NoHandler();
  auto self = std::static_pointer_cast<localMessage>(shared_from_this());
  auto sent = std::make_shared<Sent>(handler_);
  return core->tasks.Go([h = handler_, self, sent] { h->handler(self); });
}

}  // namespace

bool IsSubjectError(const errors::Error& err, const errors::ErrorFactory& sentinel) {
  if (err.IsNil()) return false;
  for (errors::CausePtr c = err->Reason; c; c = c->Unwrap()) {
    if (c == sentinel.reason()) return true;
  }
  return false;
}

localBus::localBus() : core_(std::make_shared<Core>()), tasks_(core_->tasks) {}

std::shared_ptr<localBus> NewLocalBus() { return std::shared_ptr<localBus>(new localBus()); }

pubsub::MessagePtr localBus::Message(std::string_view subject) {
  std::shared_ptr<localHandler> found;
  {
    std::shared_lock l(core_->lock);
    auto& handlers = core_->handlers;
    if (auto it = handlers.find(std::string(subject)); it != handlers.end()) {
      found = it->second;
    } else {
      const auto parts = SplitParts(subject);
      std::string key;
      for (const auto& [pattern, h] : handlers) {
        const std::size_t m = std::min(parts.size(), h->parts.size());
        key.clear();
        for (std::size_t i = 0; i < m; ++i) {
          if (i) key += '.';
          const std::string& p = h->parts[i];
          key += (p == "*" || p == ">") ? p : parts[i];
        }
        if (auto e = handlers.find(key); e != handlers.end()) {
          found = e->second;
          break;
        }
      }
    }
  }
  if (found) logger::Tracef("%v => %v", subject, found->subscription->GetSubject());
  return std::make_shared<localMessage>(std::string(subject), std::move(found));
}

errors::Result<pubsub::SubscriptionPtr> localBus::Subscribe(std::string_view subject, pubsub::Handler handler) {
  auto h = std::make_shared<localHandler>();
  h->parts = SplitParts(subject);
  h->handler = std::move(handler);
  h->bus = core_;
  h->subscription = std::make_shared<localSubscription>(std::string(subject), h, core_);
  std::unique_lock l(core_->lock);
  core_->handlers[std::string(subject)] = h;
  return pubsub::SubscriptionPtr(h->subscription);
}

errors::Result<pubsub::SubscriptionPtr> localBus::QueueSubscribe(std::string_view subject, std::string_view,
                                                                  pubsub::Handler handler) {
  return Subscribe(subject, std::move(handler));
}

}  // namespace orvane::test_server::service
