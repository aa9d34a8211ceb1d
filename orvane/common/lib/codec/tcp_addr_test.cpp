#include "orvane/common/lib/codec/tcp_addr.h"

#include <gtest/gtest.h>

namespace orvane::common::lib::codec {
namespace {

TEST(CodecConverTCPAddr, MatchesAndRefusals) {
  const struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"peer 10.1.2.3:4567 (x)", "10.1.2.3:4567"},
      {"0.0.0.0:0", "0.0.0.0:0"},
      {"255.255.255.255:65535", "255.255.255.255:65535"},
      {"a 1.2.3.4:80 b 5.6.7.8:90", "1.2.3.4:80"},    // the leftmost match
      {"1234.5.6.7:8", "234.5.6.7:8"},                 // as the expression finds it
      {"1.2.3.4:123456", "1.2.3.4:12345"},             // at most five port digits
      {"999.1.2.3:80", "0.0.0.0:0"},                   // an octet over 255 is no match
      {"10.1.2.256:80", "0.0.0.0:0"},
      {"10.1.2.3:65536", "0.0.0.0:0"},                 // nor is a port over 65535
      {"10.1.2.3:99999", "0.0.0.0:0"},
      {"no address here", "0.0.0.0:0"},
      {"10.1.2.3", "0.0.0.0:0"},
      {"", "0.0.0.0:0"},
  };
  for (const auto& c : cases) EXPECT_EQ(ConverTCPAddr(c.text).String(), c.want) << c.text;
  const TCPAddr a = ConverTCPAddr("10.1.2.3:4567");
  EXPECT_EQ(a.IPString(), "10.1.2.3");
  EXPECT_EQ(a.Port, 4567);
  EXPECT_EQ(a.IP[3], 3);
}

}  // namespace
}  // namespace orvane::common::lib::codec
