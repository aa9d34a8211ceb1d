/*
 * Checks the decoding of receipt file containers: a full one, one with hardly any fields, and
 * values of the wrong length. The containers are built by the shared test helpers and decoded
 * through UnmarshalTLV, and the tests then compare the record, the error texts and the paths of
 * unknown tags.
 */
#include "orvane/common/lib/applet/applet0400/receipt_file/receipt_file.h"

#include <gtest/gtest.h>

#include "orvane/common/lib/applet/applet0400/types/records_test.h"

namespace orvane::common::lib::applet::applet0400::receipt_file {
namespace {

using namespace types::testing;  // NOLINT

// The signature and the encrypted data sit at their largest accepted sizes, 64 and 256 bytes.
TEST(Applet0400ReceiptFile, FieldsAndPlainDefaults) {
  const auto full = Unmarshal<ReceiptFile>(&UnmarshalTLV, C(0xA5, {
      T(0x01, kTerminalIDHex), T(0x02, "20 01"), N(0x03, 64), N(0x04, 256), T(0x05, "02"), T(0x06, "00 2A"),
      T(0x07, "01"), T(0x07, "02"),
  }));
  ASSERT_TRUE(full.Err.IsNil()) << full.Err.Text();
  EXPECT_EQ(full.Record.ReceiptSeq, 1002u);  // units digit high: 20 -> 2, 01 -> 10 hundreds
  EXPECT_EQ(full.Record.Signature.size(), 64u);
  EXPECT_EQ(full.Record.EncryptedData.size(), 256u);
  EXPECT_EQ(full.Record.Type, 2);
  EXPECT_EQ(full.Record.Index, 42);
  // Tag 07 is not in the table, so it is no error, and it is listed once for each occurrence.
  EXPECT_EQ(full.Unknown.String(), "a5.07,a5.07");

  // Encrypted data has a minimum of 0, so an empty value passes, and it prints as null just like
  // the missing signature.
  const auto empty = Unmarshal<ReceiptFile>(&UnmarshalTLV, C(0xA5, {N(0x04, 0)}));
  ASSERT_TRUE(empty.Err.IsNil()) << empty.Err.Text();
  EXPECT_EQ(empty.Json(), R"({"TerminalID":null,"ReceiptSeq":0,"Signature":null,"EncryptedData":null,"Type":0,"Index":null})");
}

TEST(Applet0400ReceiptFile, Failures) {
  const struct {
    Bytes container;
    const char* root;
  } cases[] = {
      {C(0xA5, {N(0x03, 63)}), "bad signature value length 0102030405060708"},
      {C(0xA5, {N(0x03, 65)}), "bad signature value length 0102030405060708"},
      {C(0xA5, {N(0x03, 0)}), "bad signature value length "},
      {C(0xA5, {N(0x04, 257)}), "bad ecrypted data value length 0102030405060708"},
      {C(0xA5, {N(0x05, 0)}), "type must be 1 byte long"},
      {C(0xA5, {N(0x05, 2)}), "type must be 1 byte long"},
      {C(0xA5, {N(0x06, 3)}), "bad Index value length 010203"},
  };
  // These encodings raise a new error, so the row's message is both the root text and the single
  // context. It shows at most the first 8 bytes, and nothing after the blank for an empty value.
  for (const auto& c : cases) {
    const auto d = Unmarshal<ReceiptFile>(&UnmarshalTLV, c.container);
    SCOPED_TRACE(c.root);
    ASSERT_FALSE(d.Err.IsNil());
    EXPECT_EQ(d.Err.Text(), c.root);
    EXPECT_EQ(d.Contexts(), std::vector<std::string>{c.root});
  }
  // Nine bytes are too long for the number decoder, whose own error comes first; the row's message
  // is the last context.
  const auto seq = Unmarshal<ReceiptFile>(&UnmarshalTLV, C(0xA5, {N(0x02, 9)}));
  EXPECT_EQ(seq.Contexts().back(), "bad receipt seq value 0102030405060708");
  const auto dup = Unmarshal<ReceiptFile>(&UnmarshalTLV, C(0xA5, {T(0x02, "50"), T(0x02, "60")}));
  EXPECT_EQ(dup.Err.Text(), "duplicate tag");
  EXPECT_EQ(dup.Record.ReceiptSeq, 5u);  // the first one stays
}

}  // namespace
}  // namespace orvane::common::lib::applet::applet0400::receipt_file
