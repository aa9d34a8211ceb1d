/*
 * Runs the ZReportFile decoder on A4 containers built from hex and compares the record's JSON, the
 * unknown tag paths and the errors. The helper Unmarshal decodes the outer element and hands its
 * children and tag to UnmarshalTLV.
 */
#include "orvane/common/lib/applet/applet0400/zreport_file/zreport_file.h"

#include <gtest/gtest.h>

#include "orvane/common/lib/applet/applet0400/types/records_test.h"

namespace orvane::common::lib::applet::applet0400::zreport_file {
namespace {

using namespace types::testing;  // NOLINT

TEST(Applet0400ZReportFile, Fields) {
  LocalZone utc("UTC");
  // The children come in reverse tag order, yet the JSON below follows the field table. The 128
  // zero digits make the 64 bytes that the signature must have, and FF FF is the signed index -1.
  const auto d = Unmarshal<ZReportFile>(&UnmarshalTLV, C(0xA4, {
      T(0x05, "FF FF"), N(0x04, 3), T(0x03, std::string(128, '0')), T(0x02, kTimeHex), T(0x01, kTerminalIDHex), T(0x06, ""),
  }));
  ASSERT_TRUE(d.Err.IsNil()) << d.Err.Text();
  EXPECT_EQ(d.Json(),
            R"({"TerminalID":"AB123456789012","CloseTime":"2024-01-31T12:05:09Z",)"
            R"("Signature":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==",)"
            R"("EncryptedData":"AQID","Index":-1})");
  // Tag 06 has no field here; it is reported with its container's tag in front and does not fail
  // the decoding.
  EXPECT_EQ(d.Unknown.String(), "a4.06");
}

TEST(Applet0400ZReportFile, Failures) {
  // Contexts run from the innermost message outwards. The signature of 65 bytes is one over its
  // fixed size and the data of 300 exceeds the limit of 256, but the messages show just the first
  // eight bytes of the value. A bad terminal id logs the same text twice.
  const struct {
    Bytes container;
    const char* root;
    std::vector<std::string> contexts;
  } cases[] = {
      {C(0xA4, {T(0x02, "20 24 01 31 54 12 60 09")}), "illegal minute 60", {"illegal minute 60", "bad close time value 2024013154126009"}},
      {C(0xA4, {N(0x03, 65)}), "bad signature value length 0102030405060708", {"bad signature value length 0102030405060708"}},
      {C(0xA4, {N(0x04, 300)}), "bad ecrypted data value length 0102030405060708", {"bad ecrypted data value length 0102030405060708"}},
      {C(0xA4, {N(0x05, 1)}), "bad Index value length 01", {"bad Index value length 01"}},
      {C(0xA4, {N(0x01, 8)}), "bad terminal id value 0102030405060708", {"bad terminal id value 0102030405060708", "bad terminal id value 0102030405060708"}},
  };
  for (const auto& c : cases) {
    const auto d = Unmarshal<ZReportFile>(&UnmarshalTLV, c.container);
    SCOPED_TRACE(c.root);
    ASSERT_FALSE(d.Err.IsNil());
    EXPECT_EQ(d.Err.Text(), c.root);
    EXPECT_EQ(d.Contexts(), c.contexts);
  }
}

}  // namespace
}  // namespace orvane::common::lib::applet::applet0400::zreport_file
