/*
 * Checks that RequestReply tells a failed send from an "error" reply, and when the address header
 * is sent. One handler on a local bus records the header of each request, and the records are
 * compared after the calls.
 */
#include "orvane/bus/bus/reqrep.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvane/test-server/service/local_bus.h"

namespace orvane::bus::bus {
namespace {

using namespace std::chrono_literals;

// The requester's reading of a reply: sent to no one, an "error" reply, a reply; and the
// device address header, left out when empty unless kept.
TEST(BusRequestReply, FailuresToldApart) {
  auto bus = test_server::service::NewLocalBus();
  // Holds all values of the header per handled request, since an absent header (no values) and an
  // empty one (one empty value) must stay distinct.
  std::vector<std::vector<std::string>> addrs;
  ASSERT_TRUE(bus->Subscribe("kinds.*", [&](const pubsub::MessagePtr& m) {
    addrs.push_back(m->GetHeaders("client-tcp-addr"));
    auto reply = bus->Message("");
    if (m->GetSubject() == "kinds.error") reply->AddHeader("error", "drive not found");
    // The error reply carries a body too, yet the header alone makes it fail.
    reply->SetBody({7});
    (void)m->Respond(reply);
  }));

  auto ok = RequestReply(*bus, "kinds.ok", {.ClientAddr = "10.0.0.5:4000", .ID = "1"}, {}, 5s);
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)->GetBody(), std::vector<std::uint8_t>{7});

  auto error = RequestReply(*bus, "kinds.error", {.ClientAddr = "", .ID = "2"}, {}, 5s);
  ASSERT_FALSE(error);
  EXPECT_EQ(error.error().kind, Failure::ErrorReply);
  EXPECT_EQ(error.error().err.Text(), "drive not found");

  auto kept = RequestReply(*bus, "kinds.ok", {.ClientAddr = "", .ID = "3", .KeepEmptyAddr = true}, {}, 5s);
  ASSERT_TRUE(kept);

  auto none = RequestReply(*bus, "nobody.there", {.ClientAddr = "", .ID = "4"}, {}, 5s);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, Failure::Send);
  EXPECT_EQ(none.error().err.Text(), "no handler for subject: nobody.there");

  EXPECT_TRUE(bus->Wait(5s));
  // Three requests reached the handler; "nobody.there" did not. The size is asserted before the
  // entries are indexed.
  ASSERT_EQ(addrs.size(), 3u);
  EXPECT_EQ(addrs[0], std::vector<std::string>{"10.0.0.5:4000"});
  EXPECT_TRUE(addrs[1].empty());
  EXPECT_EQ(addrs[2], std::vector<std::string>{""});
}

}  // namespace
}  // namespace orvane::bus::bus
