/*
 * Checks the decoding of receipt information containers, from a container with all fields to one
 * bad value per case. Each container goes through UnmarshalTLV by way of the shared test helper.
 * The first test compares the record, its JSON form and the unknown tags; the second compares the
 * root error and the chain of contexts around it.
 */
#include "orvane/common/lib/applet/applet0400/receipt_info/receipt_info.h"

#include <gtest/gtest.h>

#include "orvane/common/lib/applet/applet0400/types/records_test.h"

namespace orvane::common::lib::applet::applet0400::receipt_info {
namespace {

using namespace types::testing;  // NOLINT

TEST(Applet0400ReceiptInfo, EveryFieldAndTheTagsThatAreNotFields) {
  LocalZone utc("UTC");
  const auto d = Unmarshal<ReceiptInfo>(&UnmarshalTLV, C(0xA3, {
      T(0x01, kTerminalIDHex), T(0x02, "10"), T(0x03, kTimeHex), T(0x04, "01 02 03 04 05 06"),
      T(0x05, "07"), T(0x06, "01"), T(0x07, "00 01"), T(0x08, "00 00 01"), T(0x09, "05"),
      T(0x0A, "00 03"), T(0x0B, "AA"), T(0x0C, "C1 C2"), T(0x0D, ""), T(0x0E, "E1"), T(0x0F, "F1 F2 F3"),
      T(0x0B, "AA"),
  }));
  ASSERT_TRUE(d.Err.IsNil()) << d.Err.Text();
  // The cipher key is decoded but never printed.
  EXPECT_EQ(d.Record.CipherKey, (Bytes{0xC1, 0xC2}));
  // Amounts are BCD with the least significant byte first and the high digit of each byte being
  // tens: 00 01 is 1 thousand, 00 00 01 is 100000 and 05 is 50. Byte fields print as base64.
  EXPECT_EQ(d.Json(),
            R"({"TerminalID":"AB123456789012","ReceiptSeq":1,"Time":"2024-01-31T12:05:09Z","FiscalSign":"AQIDBAUG",)"
            R"("ReceiptType":7,"OperationType":1,"ReceivedCash":1000,"ReceivedCard":100000,"TotalVAT":50,)"
            R"("ItemsCount":3,"Extra":"4Q==","ItemsHash":"8fLz"})");
  // Byte 07 has no receipt type name, yet it is kept as it came and fails only to get a name.
  EXPECT_EQ(types::String(*d.Record.ReceiptType), "Unknown");
  EXPECT_EQ(types::String(*d.Record.OperationType), "Refund");
  // Unknown tags keep their order of arrival, and tag 0B appears twice because repeats are not an
  // error for tags outside the table.
  EXPECT_EQ(d.Unknown.String(), "a3.0b,a3.0d,a3.0b");
}

// Contexts run from the innermost error to the row's message. Length errors of bytes and 16-bit
// numbers have one entry, while numbers, times and terminal ids put their decoder's own errors
// before it.
TEST(Applet0400ReceiptInfo, Failures) {
  const struct {
    Bytes container;
    const char* root;
    std::vector<std::string> contexts;
  } cases[] = {
      {C(0xA3, {N(0x05, 2)}), "bad ReceiptType value length 0102", {"bad ReceiptType value length 0102"}},
      {C(0xA3, {N(0x06, 0)}), "bad OperationType value length ", {"bad OperationType value length "}},
      {C(0xA3, {N(0x0A, 1)}), "bad ItemsCount value length 01", {"bad ItemsCount value length 01"}},
      {C(0xA3, {T(0x07, "A0")}), "not a bcd digit at 0: a0", {"not a bcd digit at 0: a0", "not a bcd number a0", "bad ReceivedCash value a0"}},
      {C(0xA3, {N(0x08, 9)}), "bad bcd number len 9, should be 8 or less", {"bad bcd number len 9, should be 8 or less", "bad ReceivedCard value 0102030405060708"}},
      {C(0xA3, {N(0x09, 10)}), "bad bcd number len 10, should be 8 or less", {"bad bcd number len 10, should be 8 or less", "bad TotalVAT value 0102030405060708"}},
      {C(0xA3, {T(0x03, "20 24 13 31 54 12 05 09")}), "illegal month 13", {"illegal month 13", "bad Time value 2024133154120509"}},
      {C(0xA3, {T(0x01, "41 42 12 34")}), "bad terminal id value size 4, it should be 8",
       {"bad terminal id value size 4, it should be 8", "bad terminal id value 41421234"}},
      {C(0xA3, {T(0x0F, ""), T(0x0E, ""), T(0x0F, "")}), "duplicate tag", {"tag 0f found more than 1 time"}},
  };
  // In the last case the root text, duplicate tag, is not among the contexts, unlike in the
  // others. Its two 0F elements are separated by 0E, so a repeat is found even when it is not
  // adjacent.
  for (const auto& c : cases) {
    const auto d = Unmarshal<ReceiptInfo>(&UnmarshalTLV, c.container);
    SCOPED_TRACE(c.root);
    ASSERT_FALSE(d.Err.IsNil());
    EXPECT_EQ(d.Err.Text(), c.root);
    EXPECT_EQ(d.Contexts(), c.contexts);
  }
}

}  // namespace
}  // namespace orvane::common::lib::applet::applet0400::receipt_info
