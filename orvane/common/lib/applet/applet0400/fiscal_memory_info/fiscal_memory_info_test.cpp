/*
 * Checks the A1 decoder by building containers from hex, decoding them through UnmarshalTLV and
 * comparing the record's JSON, the error and the list of unknown tags. One test fills every field,
 * one walks a table of malformed values, and one looks at what is left behind when a nested
 * account fails. Error texts are compared exactly in the table, so rewording one in the decoder
 * breaks a case here.
 */
#include "orvane/common/lib/applet/applet0400/fiscal_memory_info/fiscal_memory_info.h"

#include <gtest/gtest.h>

#include "orvane/common/lib/applet/applet0400/types/records_test.h"

namespace orvane::common::lib::applet::applet0400::fiscal_memory_info {
namespace {

using namespace types::testing;  // NOLINT

TEST(Applet0400FiscalMemoryInfo, EveryFieldAndTheAccumulators) {
  // The time on the wire carries no zone while the expected text ends in Z, so the zone is pinned
  // to UTC for this test.
  LocalZone utc("UTC");
  // Numbers are BCD with the lowest digit first: 43 21 reads as 1234, 50 as 5, and 05 as 50. An
  // empty number is 0, as the cash Refund shows, and the VAT Sale prints 0 although its tag is not
  // sent. The 16-bit fields are signed and high byte first: FF FE is -2 and 01 00 is 256.
  const auto d = Unmarshal<FiscalMemoryInfo>(&UnmarshalTLV, C(0xA1, {
      T(0x01, kTerminalIDHex), T(0x02, "43 21"), T(0x03, kTimeHex), T(0x04, "20 23 12 31 54 23 59 59"),
      T(0x05, "00 05"), T(0x06, "FF FE"), T(0x07, "00 07"), T(0x08, "00 08"), T(0x09, "00 09"),
      T(0x0A, "00 0A"), T(0x0B, "00 0B"), T(0x0C, "00 0C"), T(0x0D, "00 0D"), T(0x0E, "01 00"),
      C(0x80, {T(0x01, "50"), T(0x02, "")}),
      C(0x81, {T(0x01, "05"), T(0x02, "10 00 00 00 00 00 00 00"), T(0x03, "")}),
      C(0x82, {T(0x02, "99 99 99 99 99 99 99 99")}),
  }));
  ASSERT_TRUE(d.Err.IsNil()) << d.Err.Text();
  EXPECT_EQ(d.Json(),
            R"({"TerminalID":"AB123456789012","ReceiptSeq":1234,"LastOperationTime":"2024-01-31T12:05:09Z",)"
            R"("FirstUnacknowledgedReceiptTime":"2023-12-31T23:59:59Z","ZReportsCount":5,"ReceiptsCount":-2,)"
            R"("ZReportsCapacity":7,"ReceiptsCapacity":8,"FReportCurrentIndex":9,"ZReportCurrentIndex":10,)"
            R"("ReceiptCurrentIndex":11,"ZReportsAllocated":12,"ReceiptsAllocated":13,"BorrowedReceiptFilesCount":256,)"
            R"("CashAccomulator":{"Sale":5,"Refund":0},"CardAccomulator":{"Sale":50,"Refund":1},)"
            R"("VATAccomulator":{"Sale":0,"Refund":9999999999999999}})");
  // Tag 03 is no account field. It is no error either, but is listed under the tag of the
  // container it was met in.
  EXPECT_EQ(d.Unknown.String(), "81.03");
}

TEST(Applet0400FiscalMemoryInfo, Failures) {
  // Text() is the root error, while Contexts() lists the texts from the innermost to the
  // outermost. For a repeated tag the root "duplicate tag" is not among the contexts. A value of 9
  // bytes appears in a text with only its first eight, and an empty time is reported as eight zero
  // bytes by the inner text but as nothing by the outer one.
  const struct {
    Bytes container;
    const char* root;
    std::vector<std::string> contexts;
  } cases[] = {
      {C(0xA1, {N(0x02, 9)}), "bad bcd number len 9, should be 8 or less", {"bad bcd number len 9, should be 8 or less", "bad ReceiptSeq value 0102030405060708"}},
      {C(0xA1, {T(0x02, "0A")}), "not a bcd digit at 0: 0a", {"not a bcd digit at 0: 0a", "not a bcd number 0a", "bad ReceiptSeq value 0a"}},
      {C(0xA1, {T(0x03, "20 24 01 31 00 12 05 09")}), "not a bcd time 2024013100120509", {"not a bcd time 2024013100120509", "bad LastOperationTime value 2024013100120509"}},
      {C(0xA1, {T(0x04, "")}), "not a bcd time 0000000000000000", {"not a bcd time 0000000000000000", "bad FirstUnacknowledgedReceiptTime value "}},
      {C(0xA1, {N(0x05, 3)}), "bad ZReportsCount value length 010203", {"bad ZReportsCount value length 010203"}},
      {C(0xA1, {N(0x06, 1)}), "bad ReceiptsCount value length 01", {"bad ReceiptsCount value length 01"}},
      {C(0xA1, {N(0x07, 0)}), "bad ZReportsCapacity value length ", {"bad ZReportsCapacity value length "}},
      {C(0xA1, {N(0x08, 9)}), "bad ReceiptsCapacity value length 0102030405060708", {"bad ReceiptsCapacity value length 0102030405060708"}},
      {C(0xA1, {N(0x09, 1)}), "bad FReportCurrentIndex value length 01", {"bad FReportCurrentIndex value length 01"}},
      {C(0xA1, {N(0x0A, 1)}), "bad ZReportCurrentIndex value length 01", {"bad ZReportCurrentIndex value length 01"}},
      {C(0xA1, {N(0x0B, 1)}), "bad ReceiptCurrentIndex value length 01", {"bad ReceiptCurrentIndex value length 01"}},
      {C(0xA1, {N(0x0C, 1)}), "bad ZReportsAllocated value length 01", {"bad ZReportsAllocated value length 01"}},
      {C(0xA1, {N(0x0D, 1)}), "bad ReceiptsAllocated value length 01", {"bad ReceiptsAllocated value length 01"}},
      {C(0xA1, {N(0x0E, 1)}), "bad BorrowedReceiptFilesCount value length 01", {"bad BorrowedReceiptFilesCount value length 01"}},
      {C(0xA1, {C(0x80, {N(0x01, 9)})}), "bad bcd number len 9, should be 8 or less",
       {"bad bcd number len 9, should be 8 or less", "bad Sale value 0102030405060708", "failed to decode CashAccomulator struct"}},
      {C(0xA1, {C(0x81, {T(0x01, "01"), T(0x02, "0F")})}), "not a bcd digit at 0: 0f",
       {"not a bcd digit at 0: 0f", "not a bcd number 0f", "bad Refund value 0f", "failed to decode CardAccomulator struct"}},
      {C(0xA1, {C(0x82, {T(0x01, ""), T(0x01, "")})}), "duplicate tag",
       {"tag 01 found more than 1 time", "failed to decode VATAccomulator struct"}},
  };
  for (const auto& c : cases) {
    const auto d = Unmarshal<FiscalMemoryInfo>(&UnmarshalTLV, c.container);
    // Names the failing case; without it a failed check in this loop would not tell which
    // container it came from.
    SCOPED_TRACE(c.root);
    ASSERT_FALSE(d.Err.IsNil());
    EXPECT_EQ(d.Err.Text(), c.root);
    EXPECT_EQ(d.Contexts(), c.contexts);
  }
}

TEST(Applet0400FiscalMemoryInfo, FailedAccumulatorIsKeptAndItsPathsDropped) {
  // Tag 80 decodes and leaves its unknown path. Tag 81 reads Sale from 25 as 52, meets the unknown
  // tag 04, then fails on the digit F in Refund, so tag 06 is not reached.
  const auto d = Unmarshal<FiscalMemoryInfo>(
      &UnmarshalTLV, C(0xA1, {C(0x80, {T(0x03, "")}), C(0x81, {T(0x01, "25"), T(0x04, ""), T(0x02, "0F")}), T(0x06, "00 01")}));
  ASSERT_FALSE(d.Err.IsNil());
  EXPECT_TRUE(d.Err.Text().starts_with("not a bcd digit"));
  ASSERT_TRUE(d.Record.CardAccomulator.has_value());
  EXPECT_EQ(d.Record.CardAccomulator->Sale, 52u);
  EXPECT_FALSE(d.Record.ReceiptsCount.has_value());
  // The path 81.04 is missing because its record failed; 80.03 stays because that record was
  // complete.
  EXPECT_EQ(d.Unknown.String(), "80.03");
}

}  // namespace
}  // namespace orvane::common::lib::applet::applet0400::fiscal_memory_info
