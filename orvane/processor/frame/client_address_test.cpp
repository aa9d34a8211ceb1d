/*
 * Compares the client address records and the output of `Lined` with literal expectations, with no
 * bus or service running.
 */
#include "orvane/processor/frame/client_address.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "orvane/processor/frame/handler.h"

namespace orvane::processor::frame {
namespace {

TEST(ProcessorFrameClientAddress, FromTheHandlerText) {
  struct Case {
    std::string text;
    std::optional<members::JsonClientTCPAddress> want;
  };
  // A scheme prefix and a trailing path are skipped. A host name, a bracketed IPv6 address and an
  // octet of 300 yield the zero address, which drops the port 4001 as well.
  const Case cases[] = {
      {"", std::nullopt},
      {"10.1.2.3:4001", members::JsonClientTCPAddress{"10.1.2.3", 4001}},
      {"tcp://192.168.0.7:65535/x", members::JsonClientTCPAddress{"192.168.0.7", 65535}},
      {"drive.local:4001", members::JsonClientTCPAddress{"0.0.0.0", 0}},
      {"[::1]:4001", members::JsonClientTCPAddress{"0.0.0.0", 0}},
      {"10.1.2.300:4001", members::JsonClientTCPAddress{"0.0.0.0", 0}},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, so the streamed text tells which row failed.
  for (const auto& c : cases) EXPECT_EQ(ClientAddress(c.text), c.want) << c.text;
}

TEST(ProcessorFrameClientAddress, FromAnAddress) {
  EXPECT_EQ(ClientAddress(codec::TCPAddr{{127, 0, 0, 1}, 80}), (members::JsonClientTCPAddress{"127.0.0.1", 80}));
  EXPECT_EQ(ClientAddress(codec::TCPAddr{}), (members::JsonClientTCPAddress{"0.0.0.0", 0}));
}

TEST(ProcessorFrameLined, TextOnALineOfItsOwn) {
  EXPECT_EQ(Lined(""), "\n");
  EXPECT_EQ(Lined("a\nb"), "\na\nb");
  const std::string big(100000, 'x');
  EXPECT_EQ(Lined(big), "\n" + big);
}

}  // namespace
}  // namespace orvane::processor::frame
