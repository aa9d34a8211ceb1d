/*
 * Receipts built as records are written to bytes by BodyWriter, decoded again, and compared with
 * expected errors, total blocks and fields, mostly in a loop over all seven formats. Item and Paid
 * build the records, Block builds the expected 26 bytes, and Messages flattens errors into plain
 * strings so that whole lists can be compared. Cases that BodyWriter is not used for, such as
 * damaged bytes or amounts too large for a BCD8, are given as raw bytes or passed straight to
 * MakeTotalBlock. The ReceiptOlderValidate tests call Validate on records directly, since its
 * limits and cuts are separate from decoding.
 */
#include "orvane/common/lib/receipt/older/receipt_codec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvane/common/lib/bcd/packed_time.h"
#include "orvane/common/lib/receipt/older/body_writer_test.h"

namespace orvane::common::lib::receipt::older {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::BodyWriter;

// The sums, limits and body shapes tested in loops over this list hold for each format alike; a
// new descriptor has to be added here to be covered.
const Format* const kAllFormats[] = {&Format4(), &Format5(), &Format6(), &Format7(),
                                     &Format8(), &Format9(), &Format10()};

const std::chrono::sys_seconds kTime{std::chrono::seconds{1706688309}};

// The log runs from the innermost message to the outermost wrapping, so back() is the text added
// last. The checks on the last and the last but one message rely on that order.
std::vector<std::string> Messages(const errors::Error& e) {
  std::vector<std::string> out;
  for (const auto& c : e->CallLog) out.push_back(c.Message);
  return out;
}

// Flattens a validation list in its order and checks on the way that each entry carries the data
// format reason. Even the reduction above the price has that reason here, while MakeTotalBlock
// reports it as an illegal calculation.
std::vector<std::string> Messages(const std::vector<errors::Error>& errs) {
  std::vector<std::string> out;
  for (const errors::Error& e : errs) {
    EXPECT_EQ(e.Text(), "illegal data format");
    for (const std::string& m : Messages(e)) out.push_back(m);
  }
  return out;
}

// Mind the argument order: VAT comes last, after both reductions, so Item(305, 0, 0, 33) is a
// price of 305 with VAT 33. The name is filled because Validate replaces an empty one, which would
// upset comparisons of whole records.
ReceiptItem Item(std::uint64_t price, std::uint64_t discount = 0, std::uint64_t other = 0, std::uint64_t vat = 0) {
  ReceiptItem it;
  it.Name = "item";
  it.Price = price;
  it.Discount = discount;
  it.Other = other;
  it.VAT = vat;
  return it;
}

// Sets the payment without checking it against the items, so a case can state an unbalanced
// receipt on purpose.
Receipt Paid(std::vector<ReceiptItem> items, std::uint64_t cash, std::uint64_t card = 0) {
  Receipt r;
  r.ReceivedCash = cash;
  r.ReceivedCard = card;
  r.Time = kTime;
  r.Items = std::move(items);
  return r;
}

// The first 18 bytes are the three amounts of 6 bytes each, written out by hand. The time goes
// through PackTime, as in the code under test, because its digits depend on the local zone of the
// machine.
Bytes Block(std::initializer_list<std::uint8_t> first18, std::chrono::sys_seconds t) {
  Bytes b(first18);
  const bcd::PackedTime p = bcd::PackTime(t);
  b.insert(b.end(), p.begin(), p.end());
  return b;
}

Bytes AsBytes(const TotalBlock& b) { return Bytes(b.begin(), b.end()); }

// Covers the tolerance between due and received on both sides, the reduction limit per item, and a
// sum that no longer fits a BCD8.
TEST(ReceiptOlderCodec, Arithmetic) {
  struct Case {
    const char* name;
    Receipt r;
    std::string reason;   // empty: decodes
    std::string context;  // the message under "failed to make total block"
  };
  // The items come to 20000 - 4000 - 1000 = 15000 and 10001 - 5000 = 5001, together 20001. Both
  // kinds of reduction must be taken off to reach that figure.
  const std::vector<ReceiptItem> due20001 = {Item(20000, 4000, 1000), Item(10001, 0, 5000)};
  // Each limit is tried at its last accepted value and one past it. Against 20001 due, 10001 and
  // 30001 differ by exactly 10000 and pass, while 10000 and 30002 differ by 10001 and fail. With
  // no items the due amount is 0, so a payment of up to 10000 still passes. The 16-digit price is
  // accepted by itself; adding 1 makes a 17th digit, and the error is then that of the BCD
  // addition.
  const Case cases[] = {
      {"due 20001 paid 10000", Paid(due20001, 10000), "illegal calculaton",
       "difference 10001 between 20001 and 10000 is larger than 10000"},
      {"due 20001 paid 10001", Paid(due20001, 10001), "", ""},
      {"due 20001 paid 30001 by cash and card", Paid(due20001, 15001, 15000), "", ""},
      {"due 20001 paid 30002", Paid(due20001, 30002), "illegal calculaton",
       "difference 10001 between 20001 and 30002 is larger than 10000"},
      {"no items paid 10000", Paid({}, 6000, 4000), "", ""},
      {"no items paid 10001", Paid({}, 6001, 4000), "illegal calculaton",
       "difference 10001 between 0 and 10001 is larger than 10000"},
      {"reduction equal to the price", Paid({Item(1000, 600, 400)}, 0), "", ""},
      {"reduction one above the price", Paid({Item(1000, 601, 400)}, 0), "illegal calculaton",
       "item total discount 1001 shouldn't exceed item price 1000"},
      {"price 100 discount 60 other 50", Paid({Item(100, 60, 50)}, 0), "illegal calculaton",
       "item total discount 110 shouldn't exceed item price 100"},
      {"prices past 16 digits", Paid({Item(9999999999999999ULL), Item(1)}, 0), "overflow or underflow",
       "overflow after 9999999999999999 + 1"},
      {"cash 10^12 the items match", Paid({Item(500000000000ULL), Item(500000000000ULL)}, 1000000000000ULL), "", ""},
  };
  for (const Format* f : kAllFormats) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " in format " + std::to_string(f->Version));
      auto d = DecodeReceipt(*f, BodyWriter(*f).Body(c.r));
      if (c.reason.empty()) {
        ASSERT_TRUE(d.has_value()) << errors::Detailed(d.error());
        EXPECT_EQ(d->Receipt.Items.size(), c.r.Items.size());
        continue;
      }
      ASSERT_FALSE(d.has_value());
      EXPECT_EQ(d.error().Text(), c.reason);
      const auto m = Messages(d.error());
      // Guards the index below: a failure must carry its own message and at least the one wrapped
      // around it.
      ASSERT_GE(m.size(), 2u) << errors::Detailed(d.error());
      EXPECT_EQ(m[m.size() - 2], c.context);
      EXPECT_EQ(m.back(), "failed to make total block");
      // The overflow case is left out because its error comes from the BCD arithmetic and not from
      // one of the format's two error factories.
      if (c.reason == "illegal calculaton") {
        EXPECT_TRUE(errors::Is(d.error(), f->ErrIllegalCalculation));
      }
    }
  }
}

// Expected amounts are written units digit first, two digits to a byte: 305 is 50 30 and 33 is 33.
TEST(ReceiptOlderCodec, TotalBlock) {
  struct Case {
    const char* name;
    Receipt r;
    Bytes want;
  };
  Receipt overwritten = Paid({Item(100, 0, 0, 33), Item(200, 0, 0, 67)}, 300);
  // The item VATs add up to 33 + 67 = 100, so a zero VAT in the block shows that an overwrite of 0
  // counts as set and is not taken for a missing one.
  overwritten.OverwriteTotalVAT = 0;
  Receipt long_vat = Paid({Item(100)}, 100);
  // The low 12 digits are 567890123456, which read from the units digit up give 65 43 21 09 87 65.
  // The upper digits 1234 disappear without an error.
  long_vat.OverwriteTotalVAT = 1234567890123456ULL;
  // Cash of 10^12 is a 1 followed by 12 zeros, so the 6 bytes kept are all zero although the
  // payment is not. The block alone therefore cannot tell it from no payment; Validate is what
  // lists it.
  const Case cases[] = {
      {"cash 305 card 0 vat 33", Paid({Item(305, 0, 0, 33)}, 305),
       Block({0x50, 0x30, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x33, 0, 0, 0, 0, 0}, kTime)},
      {"item vat summed", Paid({Item(100, 0, 0, 33), Item(200, 0, 0, 67)}, 100, 200),
       Block({0x00, 0x10, 0, 0, 0, 0, 0x00, 0x20, 0, 0, 0, 0, 0x00, 0x10, 0, 0, 0, 0}, kTime)},
      {"overwritten by 0", overwritten,
       Block({0x00, 0x30, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, kTime)},
      {"vat above 12 digits keeps the low 12", long_vat,
       Block({0x00, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x65, 0x43, 0x21, 0x09, 0x87, 0x65}, kTime)},
      {"cash 10^12 keeps no digit", Paid({Item(500000000000ULL), Item(500000000000ULL)}, 1000000000000ULL),
       Block({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, kTime)},
  };
  for (const Format* f : kAllFormats) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " in format " + std::to_string(f->Version));
      auto d = DecodeReceipt(*f, BodyWriter(*f).Body(c.r));
      ASSERT_TRUE(d.has_value()) << errors::Detailed(d.error());
      EXPECT_EQ(AsBytes(d->TotalBlock), c.want);
      // A second run over the decoded record must give the same block, which shows that the block
      // depends on nothing but the record.
      Receipt again = d->Receipt;
      auto block = MakeTotalBlock(*f, again);
      ASSERT_TRUE(block.has_value());
      EXPECT_EQ(*block, d->TotalBlock);
    }
  }
  // The time is packed anew: a 7-byte time in the body (no seconds) gives all 8 bytes.
  tlv::Builder b;
  // The body has neither items nor payments, so due and received are both 0 and the sums pass;
  // only the time part is of interest.
  b.Open(0x8d).Add(0x03, Bytes{0x20, 0x24, 0x01, 0x31, 0x54, 0x12, 0x05}).Close();
  const Bytes body = *std::move(b).Finish();
  auto d = DecodeReceipt(Format10(), body);
  ASSERT_TRUE(d.has_value()) << errors::Detailed(d.error());
  EXPECT_EQ(Bytes(d->TotalBlock.begin() + 18, d->TotalBlock.end()),
            (Bytes{0x20, 0x24, 0x01, 0x31, 0x54, 0x12, 0x05, 0x00}));
}

// MakeTotalBlock is called directly because the record reaches it unchanged that way, with amounts
// that need more than 16 digits.
TEST(ReceiptOlderCodec, AmountsPastABCD8AreRefused) {
  struct Case {
    const char* name;
    Receipt r;
    std::string context;
  };
  // The smallest 17-digit amount, one above the largest that a BCD8 holds.
  constexpr std::uint64_t k10e16 = 10000000000000000ULL;
  Receipt vat = Paid({}, 0);
  vat.OverwriteTotalVAT = k10e16;
  // The size of Other is checked before the reductions are compared with the price, so the huge
  // value fails as a data format error and not as an illegal calculation. The VAT case has no
  // items and no payment, so the sums pass and the overwrite, converted last, is reached.
  const Case cases[] = {
      {"cash", Paid({}, k10e16), "receipt received cash value 10000000000000000 shouldn't exceed 9999999999999999"},
      {"card", Paid({}, 0, k10e16), "receipt received card value 10000000000000000 shouldn't exceed 9999999999999999"},
      {"price", Paid({Item(k10e16)}, 0), "item price value 10000000000000000 shouldn't exceed 9999999999999999"},
      {"other", Paid({Item(5, 0, ~0ULL)}, 0),
       "item other value 18446744073709551615 shouldn't exceed 9999999999999999"},
      {"overwritten vat", vat,
       "receipt overwrite total vat value 10000000000000000 shouldn't exceed 9999999999999999"},
  };
  for (const Case& c : cases) {
    Receipt r = c.r;
    auto block = MakeTotalBlock(Format9(), r);
    ASSERT_FALSE(block.has_value()) << c.name;
    EXPECT_EQ(block.error().Text(), "illegal data format") << c.name;
    // Just one message is expected, since the wrapping text is added by DecodeReceipt, which is
    // not involved here.
    EXPECT_EQ(Messages(block.error()), std::vector<std::string>{c.context}) << c.name;
  }
}

// Checks what counts as one body: fill after the element, a different tag, too many or too few
// elements, a bad value inside and a missing last byte.
TEST(ReceiptOlderCodec, BodyShapes) {
  const Receipt r = Paid({Item(1000, 0, 0, 107)}, 1000);
  for (const Format* f : kAllFormats) {
    SCOPED_TRACE(f->Version);
    const Bytes element = BodyWriter(*f).Body(r);
    auto plain = DecodeReceipt(*f, element);
    ASSERT_TRUE(plain.has_value()) << errors::Detailed(plain.error());
    // The TLV list refers to the body's bytes.
    EXPECT_GE(plain->TVS[0].Value.data(), element.data());
    EXPECT_LE(plain->TVS[0].Value.data() + plain->TVS[0].Value.size(), element.data() + element.size());

    Bytes filled = element;
    // The bytes after the zeros are deliberately not zero: they must be neither read as a second
    // element nor reported as an error.
    filled.insert(filled.end(), {0, 0, 0, 0xFF, 0x8D, 0x01});  // whatever follows the first zero byte
    auto d = DecodeReceipt(*f, filled);
    ASSERT_TRUE(d.has_value()) << errors::Detailed(d.error());
    EXPECT_EQ(d->Receipt, plain->Receipt);
    EXPECT_EQ(d->TotalBlock, plain->TotalBlock);
    // The hash covers the whole body, fill included, and is format 20's.
    EXPECT_EQ(CalcHash(filled), receipt20::CalcHash(filled));
    // The same receipt with a different fill has a different hash, so a caller must hash the body
    // exactly as received and not trim it first.
    EXPECT_NE(CalcHash(filled), CalcHash(element));

    // Another top-level tag is not examined here.
    Bytes other_tag = element;
    // Byte 0 is the tag of the outer element; the length and contents stay as they were.
    other_tag[0] = 0xA0;
    EXPECT_TRUE(DecodeReceipt(*f, other_tag).has_value());

    struct Bad {
      const char* name;
      Bytes body;
      std::string reason;
      std::vector<std::string> messages;
    };
    Bytes two = element;
    two.insert(two.end(), element.begin(), element.end());
    // A leading zero byte ends the reading at once, so the 8d behind it is not counted and the
    // result is 0 elements, as for an empty body. In the last case 8d holds 5 bytes, 8c holds 3 of
    // them, and the price 06 is the single byte 0a, whose low half is no decimal digit. Its
    // messages show the full path outwards, from the digit through the item to the receipt.
    const Bad bad[] = {
        {"two elements", two, "illegal data format", {"found 2 tlv structs, 1 struct expected"}},
        {"empty", {}, "illegal data format", {"found 0 tlv structs, 1 struct expected"}},
        {"zero first", {0x00, 0x8d, 0x00}, "illegal data format", {"found 0 tlv structs, 1 struct expected"}},
        {"bad price", {0x8d, 0x05, 0x8c, 0x03, 0x06, 0x01, 0x0A}, "not a bcd digit at 0: 0a",
         {"not a bcd digit at 0: 0a", "not a bcd number 0a", "bad price value 0a", "failed to decode receipt item struct",
          "failed to decode receipt struct"}},
    };
    for (const Bad& c : bad) {
      auto e = DecodeReceipt(*f, c.body);
      ASSERT_FALSE(e.has_value()) << c.name;
      EXPECT_EQ(e.error().Text(), c.reason) << c.name;
      EXPECT_EQ(Messages(e.error()), c.messages) << c.name;
    }
    // Without its last byte the outer element is shorter than its stated length, so the TLV reader
    // fails before elements are counted.
    auto cut = DecodeReceipt(*f, Bytes(element.begin(), element.end() - 1));
    ASSERT_FALSE(cut.has_value());
    EXPECT_EQ(Messages(cut.error()).back(), "failed to decode receipt tlv struct");
  }
  EXPECT_TRUE(errors::Is(DecodeReceipt(Format4(), Bytes{}).error(), Format4().ErrIllegalDataFormat));
}

TEST(ReceiptOlderCodec, Format4) {
  // Refund and extra information are no part of format 4: skipped.
  tlv::Builder b;
  // The nested 8d and 8f below are the tags that later formats read as refund and extra
  // information. Amounts are units first, so the item price 00 01 means 1000.
  b.Open(0x8d).Add(0x01, Bytes{0x00, 0x01});
  b.Open(0x8d).Add(0x02, Bytes{0x01}).Close();
  b.Open(0x8f).Add(0x01, "123456789").Close();
  b.Open(0x8c).Add(0x06, Bytes{0x00, 0x01}).Add(0x0c, "123456789012").Close();
  // Eight digits and a two-byte character make 10 bytes. A cut to 9 bytes would split that
  // character, so the whole text coming back shows that no cut took place.
  b.Open(0x8c).Add(0x06, Bytes{0x00}).Add(0x0c, "12345678\xD0\x96").Close();
  b.Close();
  const Bytes body = *std::move(b).Finish();
  auto d = DecodeReceipt(Format4(), body);
  ASSERT_TRUE(d.has_value()) << errors::Detailed(d.error());
  EXPECT_FALSE(d->Receipt.RefundInfo.has_value());
  EXPECT_FALSE(d->Receipt.ExtraInfo.has_value());
  ASSERT_EQ(d->Receipt.Items.size(), 2u);
  // The commission TIN is kept whole, a character past the 9th byte too.
  EXPECT_EQ(d->Receipt.Items[0].CommissionTIN, "123456789012");
  EXPECT_EQ(d->Receipt.Items[1].CommissionTIN, "12345678\xD0\x96");

  // Validate leaves it alone.
  Receipt r = Paid({Item(100)}, 100);
  // Formats with CommissionInfo cut the TIN in it to 9 bytes during validation; this separate
  // field of format 4 must come through with all 12.
  r.Items[0].CommissionTIN = "123456789012";
  EXPECT_TRUE(r.Validate(Format4()).empty());
  EXPECT_EQ(r.Items[0].CommissionTIN, "123456789012");
}

// A 12-byte commission TIN stays in the record; the total block is the same as for the TIN cut
// to 9 bytes or for no TIN at all.
TEST(ReceiptOlderCodec, Format4CommissionTINKeptWhole) {
  // Due is 1000 - 100 + 250 = 1150, matched exactly by the cash; the VAT is 96 + 27 = 123.
  Receipt r = Paid({Item(1000, 100, 0, 96), Item(250, 0, 0, 27)}, 1150);
  // Works on a copy, so the variants differ in the TIN of the first item and in nothing else.
  const auto with_tin = [&](std::string tin) {
    Receipt x = r;
    x.Items[0].CommissionTIN = std::move(tin);
    return x;
  };
  const Bytes body = BodyWriter(Format4()).Body(with_tin("123456789012"));
  auto whole = DecodeReceipt(Format4(), body);
  ASSERT_TRUE(whole.has_value()) << errors::Detailed(whole.error());
  EXPECT_EQ(whole->Receipt.Items[0].CommissionTIN, "123456789012");
  EXPECT_EQ(whole->Receipt, with_tin("123456789012"));

  for (const char* tin : {"123456789", ""}) {
    auto other = DecodeReceipt(Format4(), BodyWriter(Format4()).Body(with_tin(tin)));
    ASSERT_TRUE(other.has_value()) << errors::Detailed(other.error());
    EXPECT_EQ(other->TotalBlock, whole->TotalBlock) << tin;
  }
  // Units first, 1150 is stored as 05 11 and 123 as 32 10.
  EXPECT_EQ(AsBytes(whole->TotalBlock), Block({0x05, 0x11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x32, 0x10, 0, 0, 0, 0}, kTime));

  // Making the block again, and validating, leave the record alone.
  const Receipt before = whole->Receipt;
  auto again = MakeTotalBlock(Format4(), whole->Receipt);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, whole->TotalBlock);
  EXPECT_TRUE(whole->Receipt.Validate(Format4()).empty());
  EXPECT_EQ(whole->Receipt, before);
}

// The limit is 12 digits, the number that fits an amount of the total block, so 10^12 is the first
// value listed.
TEST(ReceiptOlderValidate, Limits) {
  ReceiptItem first = Item(1000000000000ULL, 0, 0, 0);
  first.Units = 1000000000000ULL;
  ReceiptItem second = Item(10, 0, 0, 1000000000000ULL);
  // The card amount sits exactly at the limit and must not be listed, next to cash that is one
  // above it.
  Receipt r = Paid({first, second}, 1000000000000ULL, 999999999999ULL);
  for (const Format* f : kAllFormats) {
    SCOPED_TRACE(f->Version);
    Receipt x = r;
    const auto errs = x.Validate(*f);
    // Messages come item by item and then for the receipt. The wording is not uniform, "value" for
    // price and units but "value size" for the others, and the strings are compared exactly.
    const std::vector<std::string> want = {
        "item price value 1000000000000 shouldn't exceed 999999999999",
        "item units value 1000000000000 shouldn't exceed 999999999999",
        "item vat value size 1000000000000 shouldn't exceed 999999999999",
        "receipt received cash value size 1000000000000 shouldn't exceed 999999999999",
    };
    EXPECT_EQ(Messages(errs), want);
    for (const errors::Error& e : errs) EXPECT_TRUE(errors::Is(e, f->ErrIllegalDataFormat));
    // Nothing is due while nearly 2 * 10^12 is received, yet the list is empty: Validate does not
    // compare payments with items. That check belongs to MakeTotalBlock.
    Receipt at_limit = Paid({}, 999999999999ULL, 999999999999ULL);
    EXPECT_TRUE(at_limit.Validate(*f).empty());
    // A payment of 13 digits that the items match decodes; validation lists it.
    auto d = DecodeReceipt(*f, BodyWriter(*f).Body(Paid({Item(500000000000ULL), Item(500000000000ULL)},
                                                        1000000000000ULL)));
    ASSERT_TRUE(d.has_value()) << errors::Detailed(d.error());
    EXPECT_EQ(Messages(d->Receipt.Validate(*f)),
              std::vector<std::string>{"receipt received cash value size 1000000000000 shouldn't exceed 999999999999"});
    // Twice: the same record and the same list.
    const Receipt once = x;
    EXPECT_EQ(Messages(x.Validate(*f)), want);
    EXPECT_EQ(x, once);
  }

  struct Case {
    const char* name;
    ReceiptItem item;
    std::vector<std::string> want;
  };
  // Each amount ends in a different digit, so a message that printed the wrong field would be
  // noticed.
  ReceiptItem all = Item(1000000000001ULL, 1000000000002ULL, 1000000000003ULL, 1000000000004ULL);
  all.Units = 5;
  all.Amount = 1000000000005ULL;
  // At the limits, 999999999998 + 1 equals the price and passes. In the 64-bit case the sum of ~0
  // and 2 would wrap to 1, which is below the price 5 and would slip through; the expected text
  // has the full sum 18446744073709551617.
  const Case cases[] = {
      {"at the limits", Item(999999999999ULL, 999999999998ULL, 1, 999999999999ULL), {}},
      {"reduction equal to the price", Item(1000, 600, 400), {}},
      {"reduction above the price", Item(100, 60, 50), {"item total discount 110 shouldn't exceed item price 100"}},
      {"reduction past 64 bits", Item(5, ~0ULL, 2),
       {"item discount value size 18446744073709551615 shouldn't exceed 999999999999",
        "item total discount 18446744073709551617 shouldn't exceed item price 5"}},
      {"every amount",
       all,
       {"item price value 1000000000001 shouldn't exceed 999999999999",
        "item vat value size 1000000000004 shouldn't exceed 999999999999",
        "item amount value size 1000000000005 shouldn't exceed 999999999999",
        "item discount value size 1000000000002 shouldn't exceed 999999999999",
        "item other value size 1000000000003 shouldn't exceed 999999999999",
        "item total discount 2000000000005 shouldn't exceed item price 1000000000001"}},
  };
  for (const Format* f : kAllFormats) {
    for (const Case& c : cases) {
      // Validate may change the item, so it runs on a copy and the shared case stays the same for
      // the next format.
      ReceiptItem it = c.item;
      EXPECT_EQ(Messages(it.Validate(*f)), c.want) << c.name << " in format " << f->Version;
    }
  }
}

TEST(ReceiptOlderValidate, Cuts) {
  // 63 characters of two bytes each, 126 bytes in all. It must survive as a name, which shows that
  // names are limited by characters and not by bytes.
  const std::string cyr63 = [] {
    std::string s;
    for (int i = 0; i < 63; ++i) s += "\xD0\x96";  // Ж
    return s;
  }();
  struct Cut {
    const char* name;
    int from;  // the first format that has the field; earlier ones leave it alone
    // Returns the address of the tested field, so one pointer serves both to set the input and to
    // read the result.
    std::string* (*at)(Receipt&);
    std::string in, want;
  };
  // Other than names, the texts here are limited in bytes, and a cut does not split a character. A
  // barcode of 62 digits and a two-byte character has 64 bytes; keeping 63 would leave half a
  // character, so it falls back to 62. The QR payment id does the same at its limit of 36: 35 + 2
  // bytes are too many, and 35 remain.
  const Cut cuts[] = {
      {"empty name", 4, [](Receipt& r) { return &r.Items[0].Name; }, "", "(empty)"},
      {"name of 63 characters", 4, [](Receipt& r) { return &r.Items[0].Name; }, cyr63, cyr63},
      {"name of 64 characters", 4, [](Receipt& r) { return &r.Items[0].Name; }, cyr63 + "a", cyr63},
      {"barcode of 70 bytes", 4, [](Receipt& r) { return &r.Items[0].Barcode; }, std::string(70, '4'),
       std::string(63, '4')},
      {"barcode cut inside a character", 4, [](Receipt& r) { return &r.Items[0].Barcode; },
       std::string(62, '4') + "\xD0\x96", std::string(62, '4')},
      {"label of 64 bytes", 4, [](Receipt& r) { return &r.Items[0].Label; }, std::string(64, 'l'),
       std::string(63, 'l')},
      {"SPIC of 20 bytes", 4, [](Receipt& r) { return &r.Items[0].SPIC; }, std::string(20, '1'), std::string(18, '1')},
      {"package code of 30 bytes", 6, [](Receipt& r) { return &r.Items[0].PackageCode; }, std::string(30, 'p'),
       std::string(20, 'p')},
      {"commission TIN of 12 bytes", 5, [](Receipt& r) { return &r.Items[0].CommissionInfo->TIN; },
       "123456789012", "123456789"},
      {"commission PINFL of 16 bytes", 5, [](Receipt& r) { return &r.Items[0].CommissionInfo->PINFL; },
       std::string(16, '3'), std::string(14, '3')},
      {"extra TIN of 12 bytes", 5, [](Receipt& r) { return &r.ExtraInfo->TIN; }, "123456789012", "123456789"},
      {"extra PINFL of 15 bytes", 5, [](Receipt& r) { return &r.ExtraInfo->PINFL; }, std::string(15, '3'),
       std::string(14, '3')},
      {"car number of 9 bytes", 5, [](Receipt& r) { return &r.ExtraInfo->CarNumber; }, "01A123BCD", "01A123BC"},
      {"phone number of 13 bytes", 5, [](Receipt& r) { return &r.ExtraInfo->PhoneNumber; }, "+998901234567",
       "+99890123456"},
      {"QR payment id of 40 bytes", 7, [](Receipt& r) { return &r.ExtraInfo->QRPaymentID; }, std::string(40, 'q'),
       std::string(36, 'q')},
      {"QR payment id cut inside a character", 7, [](Receipt& r) { return &r.ExtraInfo->QRPaymentID; },
       std::string(35, 'q') + "\xD0\x96", std::string(35, 'q')},
      {"PPTID of 20 bytes", 10, [](Receipt& r) { return &r.ExtraInfo->PPTID; }, std::string(20, 't'),
       std::string(16, 't')},
      {"card number of 20 bytes", 10, [](Receipt& r) { return &r.ExtraInfo->CardNumber; }, std::string(20, '8'),
       std::string(16, '8')},
      {"extra other of 40 bytes", 5, [](Receipt& r) { return &r.ExtraInfo->Other; }, std::string(40, 'o'),
       std::string(32, 'o')},
  };
  for (const Format* f : kAllFormats) {
    for (const Cut& c : cuts) {
      Receipt r = Paid({Item(100)}, 100);
      // Both containers are created for all formats, even format 4, because the accessors
      // dereference them without checking.
      r.Items[0].CommissionInfo.emplace();
      r.ExtraInfo.emplace();
      *c.at(r) = c.in;
      const auto errs = r.Validate(*f);
      // A cut is silent: the text is shortened in the record and no error is listed, unlike an
      // amount over its limit.
      EXPECT_TRUE(errs.empty()) << c.name;
      // A field the format does not have is left as it is (decoding never fills it).
      EXPECT_EQ(*c.at(r), f->Version >= c.from ? c.want : c.in) << c.name << " in format " << f->Version;
    }
  }
}

}  // namespace
}  // namespace orvane::common::lib::receipt::older
