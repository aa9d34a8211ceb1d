#include "orvane/test-server/service/local_bus.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "orvane/common/lib/logger/logtest/lines.h"

namespace orvane::test_server::service {
namespace {

using namespace std::chrono_literals;
namespace logger = ::orvane::common::lib::logger;
using pubsub::MessagePtr;

// Subscribes `subject` with a handler that reports each delivered subject through `got`.
struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> got;
  pubsub::Handler Handler(std::string tag) {
    return [this, tag](const MessagePtr& m) {
      std::lock_guard l(mu);
      got.push_back(tag + ":" + m->GetSubject());
      cv.notify_all();
    };
  }
  bool WaitFor(std::size_t n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, 5s, [&] { return got.size() >= n; });
  }
};

// Which pattern a message made for the subject is bound to ("" when none).
std::string BoundTo(localBus& bus, std::string_view subject) {
  auto sub = bus.Message(subject)->GetSubscription();
  return sub ? sub->GetSubject() : "";
}

TEST(ServiceLocalBusMatch, Table) {
  struct Case {
    std::vector<std::string> patterns;
    std::string subject;
    std::string want;  // the pattern bound, "" for none
  };
  const std::vector<Case> cases = {
      {{"a.b", "a.*"}, "a.b", "a.b"},                      // an exact entry wins
      {{">"}, "a.b.c", ">"},                                // ">" takes the rest
      {{"a.*"}, "a", ""},
      {{"fm.info.state.*"}, "fm.info.state.AB123456789012", "fm.info.state.*"},
      {{"fm.info.state.*"}, "fm.info.state.", "fm.info.state.*"},  // "*" takes an empty part
      {{"fm.info.state.*"}, "fm.info.state.AB123456789012.x", "fm.info.state.*"},  // one more part
      {{"fm.info.state.*"}, "fm.info.state", ""},           // never a shorter subject
      {{"fm.info.state.*"}, "fm.info.other.AB1", ""},
      {{"error.>"}, "error.receipt.full.decode", "error.>"},
      {{"error.>"}, "error", ""},
      {{"error.>"}, "error.", "error.>"},
      {{"sender.file.save"}, "sender.file.save.x", "sender.file.save"},  // plain pattern, longer subject
      {{"sender.file.save"}, "sender.file", ""},
      {{"a.*.c"}, "a.b.c", "a.*.c"},
      {{"a.*.c"}, "a.b.d", ""},
      {{"*"}, "anything", "*"},
      {{}, "nobody", ""},
      {{"x"}, "", ""},                                     // the reply subject
  };
  for (const auto& c : cases) {
    auto bus = NewLocalBus();
    for (const auto& p : c.patterns) ASSERT_TRUE(bus->Subscribe(p, [](const MessagePtr&) {}));
    EXPECT_EQ(BoundTo(*bus, c.subject), c.want) << "subject " << c.subject;
  }
}

TEST(ServiceLocalBusMatch, BindingIsMadeWithTheMessage) {
  auto bus = NewLocalBus();
  Recorder rec;
  auto early = bus->Message("late.subject");
  auto sub = bus->Subscribe("late.subject", rec.Handler("h"));
  ASSERT_TRUE(sub);
  EXPECT_TRUE(early->Send().has_value() == false);  // made before the subscription: no handler

  auto bound = bus->Message("late.subject");
  ASSERT_TRUE((*sub)->Unsubscribe());
  ASSERT_TRUE(bound->Send());  // unsubscribed after the message was made: still delivered
  ASSERT_TRUE(rec.WaitFor(1));
  EXPECT_FALSE(bus->Message("late.subject")->Send());
  EXPECT_TRUE(bus->Wait(5s));
}

TEST(ServiceLocalBusErrors, NoHandlerAndReplySubject) {
  logger::logtest::Lines log;
  auto bus = NewLocalBus();
  ASSERT_TRUE(bus->Subscribe("some.subject", [](const MessagePtr&) {}));
  for (const std::string subject : {"nobody.home", ""}) {
    auto m = bus->Message(subject);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->GetSubscription(), nullptr);
    auto sent = m->Send();
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().Text(), "no handler for subject: " + subject);
    EXPECT_TRUE(IsSubjectError(sent.error(), ErrNoHandler));
    auto called = m->Call(1s);
    ASSERT_FALSE(called);
    EXPECT_EQ(called.error().Text(), "no handler for subject: " + subject);
    EXPECT_FALSE(IsSubjectError(called.error(), ErrCallTimeout));
  }
  bus->Message("some.subject");
  EXPECT_TRUE(log.Has("trace: some.subject => some.subject"));
}

TEST(ServiceLocalBusCall, ReplyTimeoutLateAndSecondRespond) {
  auto bus = NewLocalBus();
  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<bool> lateReturned;
  ASSERT_TRUE(bus->Subscribe("slow", [&, released](const MessagePtr& m) {
    released.wait();
    const auto start = std::chrono::steady_clock::now();
    (void)m->Respond(bus->Message(""));
    lateReturned.set_value(std::chrono::steady_clock::now() - start < 1s);
  }));
  ASSERT_TRUE(bus->Subscribe("twice", [&](const MessagePtr& m) {
    auto first = bus->Message("");
    first->AddHeader("n", "first");
    auto second = bus->Message("");
    second->AddHeader("n", "second");
    EXPECT_FALSE(m->Respond(nullptr));  // refused: the caller never gets a null reply
    EXPECT_TRUE(m->Respond(first));
    EXPECT_TRUE(m->Respond(second));  // dropped, returns at once
  }));
  ASSERT_TRUE(bus->Subscribe("echo", [&](const MessagePtr& m) {
    auto reply = bus->Message("");
    for (const auto& v : m->GetHeaders("k")) reply->AddHeader("k", v);
    reply->SetBody(m->GetBody());
    EXPECT_TRUE(m->Respond(reply));
  }));

  auto slow = bus->Message("slow")->Call(50ms);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().Text(), "timeout reached when calling subject: slow");
  EXPECT_TRUE(IsSubjectError(slow.error(), ErrCallTimeout));
  release.set_value();
  EXPECT_TRUE(lateReturned.get_future().get());

  for (int i = 0; i < 20; ++i) {
    auto reply = bus->Message("twice")->Call(5s);
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)->GetHeader("n"), "first");
  }

  auto req = bus->Message("echo");
  req->AddHeader("k", "1").AddHeader("k", "2").SetBody({1, 2, 3});
  auto reply = req->Call(5s);
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)->GetHeaders("k"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ((*reply)->GetBody(), (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_TRUE(bus->Wait(5s));
  EXPECT_EQ(bus->Running(), 0);
}

// Requests asked at once are all being handled before the first reply is taken; a wait gives
// up at its stop, long before its deadline, and the handler's late reply returns at once; a
// wait past its deadline fails as `Call` does.
TEST(ServiceLocalBusCall, AskedAtOnceWaitsGiveUpAtTheirStop) {
  auto bus = NewLocalBus();
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  bool released = false;
  ASSERT_TRUE(bus->Subscribe("held", [&](const MessagePtr& m) {
    std::unique_lock l(mu);
    ++arrived;
    cv.notify_all();
    cv.wait(l, [&] { return released || arrived == 3; });
    cv.notify_all();
    l.unlock();
    (void)m->Respond(bus->Message(""));
  }));
  ASSERT_TRUE(bus->Subscribe("silent", [&](const MessagePtr&) {}));

  // Three at once: each handler waits until all three have arrived, so one thread asking them
  // one after another by `Call` would never get a reply.
  std::vector<std::unique_ptr<pubsub::Pending>> asked;
  for (int i = 0; i < 3; ++i) asked.push_back(bus->Message("held")->Ask().value());
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (auto& p : asked) EXPECT_TRUE(p->Wait(deadline, std::stop_token()));

  std::stop_source stop;
  auto silent = bus->Message("silent")->Ask().value();
  std::thread giver([&] {
    std::this_thread::sleep_for(20ms);
    stop.request_stop();
  });
  const auto start = std::chrono::steady_clock::now();
  auto given = silent->Wait(start + 30s, stop.get_token());
  giver.join();
  ASSERT_FALSE(given);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(given.error().Text(), "call given up at the stop for subject: silent");
  EXPECT_TRUE(IsSubjectError(given.error(), ErrCallStopped));

  auto late = bus->Message("silent")->Ask().value()->Wait(std::chrono::steady_clock::now() + 20ms, std::stop_token());
  ASSERT_FALSE(late);
  EXPECT_TRUE(IsSubjectError(late.error(), ErrCallTimeout));
  auto none = bus->Message("none")->Ask();
  ASSERT_FALSE(none);
  EXPECT_TRUE(IsSubjectError(none.error(), ErrNoHandler));
  EXPECT_TRUE(bus->Wait(5s));
}

TEST(ServiceLocalBusMessage, Headers) {
  auto bus = NewLocalBus();
  auto m = bus->Message("s");
  EXPECT_EQ(m->GetHeader("a"), "");
  EXPECT_TRUE(m->GetHeaders("a").empty());
  m->AddHeader("a", "1").AddHeader("a", "2").AddHeader("A", "3").AddHeader("error", "");
  EXPECT_EQ(m->GetHeader("a"), "1");
  EXPECT_EQ(m->GetHeaders("a"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(m->GetHeader("A"), "3");  // keys are case-sensitive
  EXPECT_EQ(m->GetHeader("error"), "");
  EXPECT_EQ(m->GetHeaders("error").size(), 1u);
  EXPECT_EQ(m->GetSubject(), "s");
  EXPECT_TRUE(m->GetBody().empty());
  // A message that did not come through Call ignores Respond.
  EXPECT_TRUE(m->Respond(bus->Message("")));
}

// A value given by move is taken over, not copied: a header may be as long as a frame.
TEST(ServiceLocalBusMessage, HeaderValueTakenOverByMove) {
  auto bus = NewLocalBus();
  auto m = bus->Message("s");
  std::string text(1 << 20, 'x');
  const std::string kept = "kept";
  m->AddHeader("error", kept).AddHeader("error", std::move(text));
  EXPECT_TRUE(text.empty());  // NOLINT(bugprone-use-after-move): its buffer is the header's now
  EXPECT_EQ(kept, "kept");
  const std::vector<std::string> got = m->GetHeaders("error");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], "kept");
  EXPECT_EQ(got[1], std::string(1 << 20, 'x'));
}

TEST(ServiceLocalBusSubscribe, SameSubjectTextAndUnsubscribe) {
  auto bus = NewLocalBus();
  Recorder rec;
  auto first = bus->Subscribe("dup", rec.Handler("first"));
  auto second = bus->QueueSubscribe("dup", "group", rec.Handler("second"));
  ASSERT_TRUE(first && second);
  EXPECT_EQ((*second)->GetSubject(), "dup");
  ASSERT_TRUE(bus->Message("dup")->Send());
  ASSERT_TRUE(rec.WaitFor(1));
  // Ending the earlier subscription leaves the later one in place.
  ASSERT_TRUE((*first)->Unsubscribe());
  ASSERT_TRUE(bus->Message("dup")->Send());
  ASSERT_TRUE(rec.WaitFor(2));
  EXPECT_EQ(rec.got, (std::vector<std::string>{"second:dup", "second:dup"}));
  ASSERT_TRUE((*second)->Unsubscribe());
  ASSERT_TRUE((*second)->Unsubscribe());  // twice: nothing left, no failure
  EXPECT_FALSE(bus->Message("dup")->Send());
  EXPECT_TRUE(bus->Wait(5s));
}

// Handlers nest calls (API service -> state service -> ...): a thread per message means none of
// them waits for a free worker.
TEST(ServiceLocalBusCall, NestedChainsDoNotStarve) {
  auto bus = NewLocalBus();
  auto relay = [&](std::string next) {
    return [&, next](const MessagePtr& m) {
      auto reply = bus->Message("");
      if (!next.empty()) {
        auto inner = bus->Message(next);
        inner->SetBody(m->GetBody());
        auto got = inner->Call(20s);
        if (!got) {
          reply->AddHeader("error", got.error().Text());
        } else {
          reply->SetBody((*got)->GetBody());
        }
      } else {
        auto body = m->GetBody();
        body.push_back(0xEE);
        reply->SetBody(std::move(body));
      }
      (void)m->Respond(reply);
    };
  };
  ASSERT_TRUE(bus->Subscribe("chain.first", relay("chain.second")));
  ASSERT_TRUE(bus->Subscribe("chain.second", relay("chain.third")));
  ASSERT_TRUE(bus->Subscribe("chain.third", relay("")));

  constexpr int kChains = 200;
  std::atomic<int> ok{0};
  std::vector<std::thread> callers;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kChains; ++i) {
    callers.emplace_back([&, i] {
      auto m = bus->Message("chain.first");
      m->SetBody({static_cast<std::uint8_t>(i)});
      auto reply = m->Call(20s);
      if (reply && (*reply)->GetHeader("error").empty() &&
          (*reply)->GetBody() == std::vector<std::uint8_t>{static_cast<std::uint8_t>(i), 0xEE}) {
        ++ok;
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(ok.load(), kChains);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_TRUE(bus->Wait(10s));
  EXPECT_EQ(bus->Running(), 0);
}

}  // namespace
}  // namespace orvane::test_server::service
