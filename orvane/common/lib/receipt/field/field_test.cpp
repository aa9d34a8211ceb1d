#include "orvane/common/lib/receipt/field/field.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvane::common::lib::receipt::field {
namespace {

using Bytes = std::vector<std::uint8_t>;

tlv::TV Element(const Bytes& value) {
  tlv::TV t;
  t.Tag = 0x01;
  t.Value = value;
  return t;
}

TEST(ReceiptFieldTerminalIDInto, ReadsOrKeepsAndSaysWhere) {
  const Bytes good{'A', 'B', 0x12, 0x34, 0x56, 0x78, 0x90, 0x12};
  std::optional<codec::TerminalID> dst;
  ASSERT_TRUE(TerminalIDInto(dst, "bad terminal id value %x")(Element(good)));
  ASSERT_TRUE(dst);
  EXPECT_EQ(dst->String(), "AB123456789012");

  struct Case {
    Bytes value;
    std::string reason;
    std::string context;
  };
  const Case cases[] = {
      {{'A', 'B', 0x12}, "bad terminal id value size 3, it should be 8", "bad terminal id value 414212"},
      {{'a', 'B', 0x12, 0x34, 0x56, 0x78, 0x90, 0x12}, "bad terminal id value 6142123456789012",
       "bad terminal id value 6142123456789012"},
      {{'A', 'B', 0x12, 0x34, 0x56, 0x78, 0x90, 0x12, 0x00}, "bad terminal id value size 9, it should be 8",
       "bad terminal id value 4142123456789012"},  // at most the first 8 bytes
  };
  for (const auto& c : cases) {
    const std::optional<codec::TerminalID> before = dst;
    auto r = TerminalIDInto(dst, "bad terminal id value %x")(Element(c.value));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.reason);
    const auto& log = r.error().Info()->CallLog;
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().Message, c.context);
    EXPECT_TRUE(log.back().At.starts_with("field_test.cpp:")) << log.back().At;
    EXPECT_EQ(dst, before);  // left as it was
  }
}

TEST(ReceiptFieldBytesInto, CopiesAnyLength) {
  for (const Bytes& v : {Bytes{}, Bytes{0x00}, Bytes(300, 0xab)}) {
    Bytes dst{1, 2, 3};
    EXPECT_TRUE(BytesInto(dst)(Element(v)).IsNil());
    EXPECT_EQ(dst, v);
  }
}

}  // namespace
}  // namespace orvane::common::lib::receipt::field
