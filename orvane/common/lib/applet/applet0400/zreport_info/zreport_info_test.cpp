/*
 * Runs the ZReportInfo decoder on A2 containers built from hex, covering the receipt numbers whose
 * tags do not follow field order, the three nested totals, and the error texts. Failures inside a
 * total are expected to carry the context of both the inner field and the total.
 */
#include "orvane/common/lib/applet/applet0400/zreport_info/zreport_info.h"

#include <gtest/gtest.h>

#include "orvane/common/lib/applet/applet0400/types/records_test.h"

namespace orvane::common::lib::applet::applet0400::zreport_info {
namespace {

using namespace types::testing;  // NOLINT

TEST(Applet0400ZReportInfo, TagsSixToEightAndTheTotals) {
  LocalZone utc("UTC");
  // Counts are big-endian, so 00 0C is 12. BCD numbers put the lowest digit first: "90" is 9, "01"
  // is 10, "00 10" is 100 and "00 01" is 1000. The card total lacks its refund and the VAT total
  // has no known field, and both print zeros for what is absent, not null.
  const auto d = Unmarshal<ZReportInfo>(&UnmarshalTLV, C(0xA2, {
      T(0x01, kTerminalIDHex), T(0x02, "20 24 01 30 54 08 00 00"), T(0x03, kTimeHex),
      T(0x04, "00 0C"), T(0x05, "00 02"),
      C(0x80, {T(0x01, "00 10"), T(0x02, "00 01")}), C(0x81, {T(0x01, "01")}), C(0x82, {T(0x09, "")}),
      T(0x06, "90"), T(0x07, "20 24 02 01 54 09 30 00"), T(0x08, "10"),
  }));
  ASSERT_TRUE(d.Err.IsNil()) << d.Err.Text();
  EXPECT_EQ(d.Record.LastReceiptSeq, 9u);   // tag 06
  EXPECT_EQ(d.Record.FirstReceiptSeq, 1u);  // tag 08
  EXPECT_EQ(d.Json(),
            R"({"TerminalID":"AB123456789012","OpenTime":"2024-01-30T08:00:00Z","CloseTime":"2024-01-31T12:05:09Z",)"
            R"("TotalSaleCount":12,"TotalRefundCount":2,"TotalCash":{"Sale":100,"Refund":1000},)"
            R"("TotalCard":{"Sale":10,"Refund":0},"TotalVAT":{"Sale":0,"Refund":0},"FirstReceiptSeq":1,)"
            R"("LastReceiptSeq":9,"AcknowledgedTime":"2024-02-01T09:30:00Z"})");
  // The unknown child of the VAT total is named from the total's own tag; the outer a2 is not part
  // of the path.
  EXPECT_EQ(d.Unknown.String(), "82.09");
}

TEST(Applet0400ZReportInfo, Failures) {
  // Contexts run from the innermost message outwards, so a bad digit in the cash total passes
  // through the number, Sale and then TotalCash. An empty time is reported as eight zero bytes by
  // the inner message but as an empty value by the outer one. BCD numbers may have up to 8 bytes,
  // so the rows with 9 fail on length. For a duplicate tag the root text is not among the
  // contexts; the log starts with the message naming the tag.
  const struct {
    Bytes container;
    const char* root;
    std::vector<std::string> contexts;
  } cases[] = {
      {C(0xA2, {T(0x02, "")}), "not a bcd time 0000000000000000", {"not a bcd time 0000000000000000", "bad OpenTime value "}},
      {C(0xA2, {T(0x03, "19 98 01 01 54 00 00 00")}), "illegal year 1998", {"illegal year 1998", "bad CloseTime value 1998010154000000"}},
      {C(0xA2, {T(0x07, "20 24 01 32 54 00 00 00")}), "illegal day 32", {"illegal day 32", "bad AcknowledgedTime value 2024013254000000"}},
      {C(0xA2, {N(0x04, 1)}), "bad TotalSaleCount value length 01", {"bad TotalSaleCount value length 01"}},
      {C(0xA2, {N(0x05, 4)}), "bad TotalRefundCount value length 01020304", {"bad TotalRefundCount value length 01020304"}},
      {C(0xA2, {T(0x08, "0B")}), "not a bcd digit at 0: 0b", {"not a bcd digit at 0: 0b", "not a bcd number 0b", "bad FirstReceiptSeq value 0b"}},
      {C(0xA2, {N(0x06, 9)}), "bad bcd number len 9, should be 8 or less", {"bad bcd number len 9, should be 8 or less", "bad LastReceiptSeq value 0102030405060708"}},
      {C(0xA2, {C(0x80, {T(0x01, "F0")})}), "not a bcd digit at 0: f0",
       {"not a bcd digit at 0: f0", "not a bcd number f0", "bad Sale value f0", "failed to decode TotalCash struct"}},
      {C(0xA2, {C(0x81, {N(0x02, 9)})}), "bad bcd number len 9, should be 8 or less",
       {"bad bcd number len 9, should be 8 or less", "bad Refund value 0102030405060708", "failed to decode TotalCard struct"}},
      {C(0xA2, {C(0x82, {T(0x02, ""), T(0x02, "")})}), "duplicate tag", {"tag 02 found more than 1 time", "failed to decode TotalVAT struct"}},
  };
  for (const auto& c : cases) {
    const auto d = Unmarshal<ZReportInfo>(&UnmarshalTLV, c.container);
    SCOPED_TRACE(c.root);
    // Stops the test at a row that decodes without error, before its error text is compared.
    ASSERT_FALSE(d.Err.IsNil());
    EXPECT_EQ(d.Err.Text(), c.root);
    EXPECT_EQ(d.Contexts(), c.contexts);
  }
}

}  // namespace
}  // namespace orvane::common::lib::applet::applet0400::zreport_info
