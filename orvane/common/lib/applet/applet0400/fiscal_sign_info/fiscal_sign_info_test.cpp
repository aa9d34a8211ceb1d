/*
 * Checks the decoder of the registration answer: a full container with its fields in reverse
 * order, and a table of malformed ones. Both run through UnmarshalTLV and compare the results as
 * exact text.
 */
#include "orvane/common/lib/applet/applet0400/fiscal_sign_info/fiscal_sign_info.h"

#include <gtest/gtest.h>

#include "orvane/common/lib/applet/applet0400/types/records_test.h"

namespace orvane::common::lib::applet::applet0400::fiscal_sign_info {
namespace {

using namespace types::testing;  // NOLINT

TEST(Applet0400FiscalSignInfo, FieldsAndTheKeyThatIsNeverPrinted) {
  LocalZone utc("UTC");
  // The order of the tags does not matter. The sequence 54 32 10 is read with its digits reversed,
  // 012345, which gives 12345.
  const auto d = Unmarshal<FiscalSignInfo>(&UnmarshalTLV, C(0xA3, {
      T(0x0C, "00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF"), T(0x04, "01 02 03 04 05 06"),
      T(0x03, kTimeHex), T(0x02, "54 32 10"), T(0x01, kTerminalIDHex), T(0x05, "00"),
  }));
  ASSERT_TRUE(d.Err.IsNil()) << d.Err.Text();
  EXPECT_EQ(d.Record.CipherKey.size(), 16u);
  // The key was decoded, as its size of 16 shows, yet the JSON has no CipherKey entry at all, not
  // even a null.
  EXPECT_EQ(d.Json(), R"({"TerminalID":"AB123456789012","ReceiptSeq":12345,"Time":"2024-01-31T12:05:09Z","FiscalSign":"AQIDBAUG"})");
  EXPECT_EQ(d.Unknown.String(), "a3.05");
}

TEST(Applet0400FiscalSignInfo, Failures) {
  // The second time has an accepted fifth byte, 54, so the check gets as far as the hour 24. The
  // repeated 0C has empty values both times, so a duplicate is recognised by its tag and not by
  // the field already holding data.
  const struct {
    Bytes container;
    const char* root;
    std::vector<std::string> contexts;
  } cases[] = {
      {C(0xA3, {N(0x02, 9)}), "bad bcd number len 9, should be 8 or less", {"bad bcd number len 9, should be 8 or less", "bad ReceiptSeq value 0102030405060708"}},
      {C(0xA3, {T(0x03, "20 24 01 31 54 24 05 09")}), "illegal hour 24", {"illegal hour 24", "bad Time value 2024013154240509"}},
      {C(0xA3, {T(0x0C, ""), T(0x0C, "")}), "duplicate tag", {"tag 0c found more than 1 time"}},
  };
  for (const auto& c : cases) {
    const auto d = Unmarshal<FiscalSignInfo>(&UnmarshalTLV, c.container);
    SCOPED_TRACE(c.root);
    ASSERT_FALSE(d.Err.IsNil());
    EXPECT_EQ(d.Err.Text(), c.root);
    EXPECT_EQ(d.Contexts(), c.contexts);
  }
}

}  // namespace
}  // namespace orvane::common::lib::applet::applet0400::fiscal_sign_info
