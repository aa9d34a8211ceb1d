/*
 * Tests the field wrappers and the item rules directly on hand-made values, without decoding a
 * receipt body. The wrapper tests check what lands in the destination and, for terminal ids, what
 * is reported on failure. The item tests check the cut lengths and the order and wording of the
 * amount errors.
 */
#include "orvane/common/lib/receipt/field/field.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvane::common::lib::receipt::field {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The tag is arbitrary, since the wrappers under test read only Value.
tlv::TV Element(const Bytes& value) {
  tlv::TV t;
  t.Tag = 0x01;
  t.Value = value;
  return t;
}

TEST(ReceiptFieldTerminalIDInto, ReadsOrKeepsAndSaysWhere) {
  const Bytes good{'A', 'B', 0x12, 0x34, 0x56, 0x78, 0x90, 0x12};
  // Filled by a good read first, so that the failing cases below have an old value to keep.
  std::optional<codec::TerminalID> dst;
  ASSERT_TRUE(TerminalIDInto(dst, "bad terminal id value %x")(Element(good)));
  ASSERT_TRUE(dst);
  EXPECT_EQ(dst->String(), "AB123456789012");

  struct Case {
    Bytes value;
    std::string reason;
    std::string context;
  };
  // The reason is the terminal id decoder's own text, the context is the message given to
  // TerminalIDInto. The second case has the right size and fails on its lower-case letter, 61 in
  // hex.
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
    // The location must be this test, where the message was written, not the header that raises
    // the error.
    EXPECT_TRUE(log.back().At.starts_with("field_test.cpp:")) << log.back().At;
    EXPECT_EQ(dst, before);  // left as it was
  }
}

TEST(ReceiptFieldBytesInto, CopiesAnyLength) {
  for (const Bytes& v : {Bytes{}, Bytes{0x00}, Bytes(300, 0xab)}) {
    // Starts with three bytes, so appending, or skipping the empty value, would show.
    Bytes dst{1, 2, 3};
    EXPECT_TRUE(BytesInto(dst)(Element(v)).IsNil());
    EXPECT_EQ(dst, v);
  }
}

TEST(ReceiptFieldItemRules, TextCuts) {
  std::string name, barcode(70, 'b'), spic(20, 's'), package(25, 'p');
  CutItemTexts(name, barcode, spic, &package);
  EXPECT_EQ(name, "(empty)");
  EXPECT_EQ(barcode.size(), 63u);
  EXPECT_EQ(spic.size(), 18u);
  EXPECT_EQ(package.size(), 20u);
  name = std::string(64, 'n');
  CutItemTexts(name, barcode, spic, nullptr);  // no package code in this format
  EXPECT_EQ(name.size(), 63u);
}

// Every amount over the limit, in field order, then the exact discount sum; each error a fresh
// record of the format's reason.
TEST(ReceiptFieldItemRules, AmountChecksInOrder) {
  const errors::ErrorFactory illegal = errors::ErrorMessage("illegal data format");
  const std::uint64_t max = 999;
  const std::uint64_t huge = UINT64_MAX;
  std::vector<errors::Error> out;
  // The first four amounts differ, so each message can be matched to its field. The two huge ones
  // add up to 36893488147419103230, which does not fit in 64 bits.
  CheckItemAmounts({1000, 1001, 1002, 1003, huge, huge}, max, illegal, out);
  std::vector<std::string> got;
  for (const auto& e : out) {
    EXPECT_TRUE(errors::Is(e, illegal));
    // A single entry shows that the contexts do not pile up on one shared record.
    ASSERT_EQ(e->CallLog.size(), 1u);
    got.push_back(e->CallLog[0].Message);
  }
  EXPECT_EQ(got, (std::vector<std::string>{
                     "item price value 1000 shouldn't exceed 999",
                     "item units value 1001 shouldn't exceed 999",
                     "item vat value size 1002 shouldn't exceed 999",
                     "item amount value size 1003 shouldn't exceed 999",
                     "item discount value size 18446744073709551615 shouldn't exceed 999",
                     "item other value size 18446744073709551615 shouldn't exceed 999",
                     "item total discount 36893488147419103230 shouldn't exceed item price 1000",
                 }));
  out.clear();
  // 4 + 6 equals the price of 10, the largest reduction allowed.
  CheckItemAmounts({10, 1, 1, 1, 4, 6}, max, illegal, out);  // discount + other == price
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace orvane::common::lib::receipt::field
