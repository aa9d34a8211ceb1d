/*
 * Checks the `PublishIPStats` overloads against an in-process bus by collecting what a subscriber
 * of "ip.stats" receives. Each test subscribes before publishing, then waits for the bus and only
 * then reads the collected messages under the lock. `Published` wraps these steps for the tests
 * that look at whole messages.
 */
#include "orvane/bus/bus/ipstats.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "orvane/test-server/service/local_bus.h"

namespace orvane::bus::bus {
namespace {

using namespace std::chrono_literals;
namespace service = ::orvane::test_server::service;

TEST(BusIPStats, OnlyForAddressesWithPort) {
  auto buz = service::NewLocalBus();
  std::mutex mu;
  std::vector<std::string> got;
  (void)buz->Subscribe("ip.stats", [&](const pubsub::MessagePtr& m) {
    // Guards `got`, which both the handler and the test body touch.
    std::lock_guard l(mu);
    got.push_back(m->GetHeader("ip-addr") + "|" + m->GetHeader("terminal-id") + "|" + m->GetHeader("closed-by") + "|" +
                  m->GetHeader("error"));
  });
  // Neither the empty address nor "local" has a colon, so "e0" and "e1" must not arrive.
  PublishIPStats(*buz, "", "T1", "bad-file-type-version", "e0");
  PublishIPStats(*buz, "local", "T1", "bad-file-type-version", "e1");
  PublishIPStats(*buz, "10.0.0.5:40000", "T2", "bad-file-type-version", "e2");
  // Messages may still be on their way when the publish calls return; reading `got` without this
  // wait could miss them.
  ASSERT_TRUE(buz->Wait(5s));
  std::lock_guard l(mu);
  // Comparing the whole list also proves that exactly one message came, with the port cut off.
  EXPECT_EQ(got, std::vector<std::string>{"10.0.0.5|T2|bad-file-type-version|e2"});
}

// The messages delivered on "ip.stats" while `publish` runs on a fresh bus.
std::vector<pubsub::MessagePtr> Published(const std::function<void(pubsub::Bus&)>& publish) {
  auto buz = service::NewLocalBus();
  std::mutex mu;
  std::vector<pubsub::MessagePtr> got;
  (void)buz->Subscribe("ip.stats", [&](const pubsub::MessagePtr& m) {
    std::lock_guard l(mu);
    got.push_back(m);
  });
  publish(*buz);
  // EXPECT rather than ASSERT, because ASSERT returns without a value and does not compile in a
  // function that returns one.
  EXPECT_TRUE(buz->Wait(5s));
  std::lock_guard l(mu);
  return got;
}

TEST(BusIPStats, HeadersAsGivenWithoutBody) {
  // A key given twice keeps both values in order; nothing is added or left out.
  const std::array<IPStatsHeader, 4> headers{{
      {"ip-addr", "10.0.0.5"}, {"closed-by", "normal"}, {"error", "first"}, {"error", "second"}}};
  const auto got = Published([&](pubsub::Bus& buz) { PublishIPStats(buz, headers); });
  // ASSERT stops the test here, since `got[0]` would be out of bounds on an empty list.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->GetSubject(), "ip.stats");
  EXPECT_EQ(got[0]->GetHeaders("ip-addr"), std::vector<std::string>{"10.0.0.5"});
  EXPECT_EQ(got[0]->GetHeaders("closed-by"), std::vector<std::string>{"normal"});
  // The extra parentheses keep the macro from splitting its argument at the comma inside the
  // braces.
  EXPECT_EQ(got[0]->GetHeaders("error"), (std::vector<std::string>{"first", "second"}));
  EXPECT_TRUE(got[0]->GetHeaders("terminal-id").empty());
  EXPECT_TRUE(got[0]->GetBody().empty());
}

TEST(BusIPStats, LastHeaderTakenOverByMove) {
  const std::array<IPStatsHeader, 2> headers{{{"ip-addr", "10.0.0.5"}, {"closed-by", "message6-bad-syntax"}}};
  // One MiB is far beyond any small-string buffer, so moving the text hands over its heap block
  // and leaves the source empty.
  std::string text(1 << 20, 'e');
  const auto got = Published([&](pubsub::Bus& buz) { PublishIPStats(buz, headers, "error", std::move(text)); });
  EXPECT_TRUE(text.empty());  // NOLINT(bugprone-use-after-move): the message holds its buffer
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->GetSubject(), "ip.stats");
  EXPECT_EQ(got[0]->GetHeader("ip-addr"), "10.0.0.5");
  EXPECT_EQ(got[0]->GetHeader("closed-by"), "message6-bad-syntax");
  EXPECT_EQ(got[0]->GetHeaders("error"), std::vector<std::string>{std::string(1 << 20, 'e')});
  EXPECT_TRUE(got[0]->GetBody().empty());
}

}  // namespace
}  // namespace orvane::bus::bus
