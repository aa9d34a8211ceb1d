/*
 * Checks the codec against bytes written out by hand, against libgcrypt for the hash, and against
 * itself by encoding, decoding and encoding again. The encoding tests pin the padding, the offsets
 * in the total block and the cases that must fail. The arithmetic tests start from a receipt and a
 * header that agree, then change a few values and compare the complete list of errors where they
 * can. Expected times are local times, so they hold only in the process zone they were written
 * for.
 */
#include "orvane/common/lib/receipt/receipt20/receipt_codec.h"

#include <gtest/gtest.h>

#include <random>

#include "orvane/common/lib/crypto/uzdst/testing/gcrypt_oracle.h"
#include "orvane/common/lib/receipt/receipt20/fixtures_test.h"
#include "orvane/common/lib/receipt/receipt20/layout.h"
#include "orvane/common/lib/text/text2/text2.h"

namespace orvane::common::lib::receipt::receipt20 {
namespace {

using namespace testutil;  // NOLINT
namespace shortreceipt0400 = ::orvane::common::lib::shortreceipt::shortreceipt0400;

// A failed encoding marks the test as failed but does not end it; the caller goes on with empty
// vectors, so sizes are asserted before bytes are indexed.
EncodedReceipt MustEncodeReceipt(const Receipt& r) {
  auto e = EncodeReceipt(r);
  EXPECT_TRUE(e.has_value()) << (e ? "" : errors::Detailed(e.error()));
  return e ? *e : EncodedReceipt{};
}

// A receipt without items whose TLV element is `n` bytes long (24 + 7 + k for a TIN of k bytes).
Receipt WithElementSize(std::size_t n) {
  // n must be at least 31, or the unsigned n - 31 wraps to a huge length. An n of 48 gives a TIN
  // of 17 bytes.
  Receipt r;
  r.Time = May13();
  r.ExtraInfo = ExtraInfo{.TIN = std::string(n - 31, 't')};
  return r;
}

class Receipt20Codec : public ZoneTest {};

TEST_F(Receipt20Codec, BodyPaddingAndHash) {
  struct Case {
    std::size_t element, body, zeros;
  };
  // The sizes lie around multiples of 8: 48 and 56 are already aligned and still get 8 zeros,
  // while 55 gets only 1.
  for (const Case c : {Case{48, 56, 8}, Case{49, 56, 7}, Case{55, 56, 1}, Case{56, 64, 8}, Case{57, 64, 7}}) {
    SCOPED_TRACE(c.element);
    const Receipt r = WithElementSize(c.element);
    const EncodedReceipt e = MustEncodeReceipt(r);
    ASSERT_EQ(e.Body.size(), c.body);
    EXPECT_EQ(e.Body[0], kBodyTag);
    // These elements are short enough for a single length byte, so the length is the element less
    // its tag and length bytes: 46 for an element of 48.
    EXPECT_EQ(e.Body[1], c.element - 2);
    // Encode yields the content without the 8D wrapper, so the comparison starts after the first
    // two bytes.
    EXPECT_EQ(Bytes(e.Body.begin() + 2, e.Body.begin() + static_cast<std::ptrdiff_t>(c.element)), *r.Encode());
    EXPECT_EQ(Bytes(e.Body.end() - static_cast<std::ptrdiff_t>(c.zeros), e.Body.end()), Bytes(c.zeros, 0));
    // The hash in the block covers the padding.
    const auto h = CalcHash(e.Body);
    EXPECT_EQ(Bytes(e.TotalBlock.begin(), e.TotalBlock.begin() + 32), Bytes(h.begin(), h.end()));
    // Hashing the element without its zeros must give another value, which shows that the padding
    // really enters the hash.
    const auto element_only = CalcHash(std::span(e.Body).first(c.element));
    EXPECT_NE(h, element_only);
  }
}

TEST(Receipt20Hash, PublishedOrderAndLibgcrypt) {
  const auto empty = CalcHash({});
  // A fixed value pins the byte order; a digest left unreversed would fail here.
  EXPECT_EQ(format::Sprintf("%x", empty), "981e5f3ca30c841487830f84fb433e13ac1101569b9c13584ac483234cd656c0");
  std::mt19937 rng(7);
  // The hash works on blocks of 32 bytes, so the lengths cover one byte short of a block, an exact
  // block, one byte over, whole multiples and long inputs with a remainder.
  for (std::size_t n : {1u, 31u, 32u, 33u, 64u, 100u, 1000u, 4099u}) {
    Bytes data(n);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    const auto h = CalcHash(data);
    EXPECT_EQ(Bytes(h.begin(), h.end()), crypto::uzdst::testing::GcryptHash(data)) << n;
  }
}

TEST_F(Receipt20Codec, TotalBlock) {
  // The sample purchase: every field at its offset.
  const Receipt r = SampleReceipt();
  const EncodedReceipt e = MustEncodeReceipt(r);
  ASSERT_EQ(e.TotalBlock.size(), 68u);
  // Digits run from the lowest up: the card field 00 00 02 is 200000, and the VAT 41 70 1 is
  // 10714. Cash is zero and the item count is 1.
  EXPECT_EQ(Bytes(e.TotalBlock.begin() + 32, e.TotalBlock.end()),
            H("0000000000000000 0000020000000000 4170100000000000 2024051354153101 00 00 0001"));
  EXPECT_EQ(e.Body.size(), 48u);  // 45-byte element and 3 zero bytes
  // 2B is 43 bytes of content, which with the tag and length bytes makes the element of 45.
  EXPECT_EQ(Bytes(e.Body.begin(), e.Body.begin() + 2), H("8D 2B"));

  struct Case {
    const char* name;
    Receipt r;
    std::size_t size;
    Bytes tail;  // bytes from offset 48 on
  };
  Receipt none;
  none.Time = May13();
  Receipt spic = SampleReceipt();
  // 17 characters, so the extra is 04 11 and the text, 19 bytes, and the block grows from 68 to
  // 87.
  spic.Items[0].SPIC = "05853401350819190";
  // Two items each have a VAT of 10714; the sum 21428 appears as 82 41 2 in the expected tail. The
  // SPIC is still set on the first item, so only the item count keeps the extra out.
  Receipt two = spic;
  two.Items.push_back(SampleItem());
  Receipt spic31 = SampleReceipt();
  // With tag and length this would be 33 bytes, one above the limit; the 30 below fills the 32
  // exactly.
  spic31.Items[0].SPIC = std::string(31, 's');
  Receipt spic30 = SampleReceipt();
  spic30.Items[0].SPIC = std::string(30, 's');
  Receipt overwrite = SampleReceipt();
  // Zero is a set value here, so it must replace the item VAT of 10714 rather than count as unset.
  overwrite.OverwriteTotalVAT = 0;
  Receipt many;
  many.Time = May13();
  // 300 is 01 2C, a count that needs both bytes, so a swapped or dropped byte would show.
  many.Items.assign(300, SampleItem());
  many.Items[0].VAT = 12345;
  // Only the first item keeps VAT, so the total stays at 12345 and its odd number of digits shows
  // how the last half byte is filled.
  for (std::size_t i = 1; i < 300; ++i) many.Items[i].VAT = 0;
  many.ReceivedCash = 12345;

  const Bytes time_type = H("2024051354153101 00 00");
  const Case cases[] = {
      {"no items", none, 68, Concat({Bytes(8, 0), time_type, H("0000")})},
      {"one SPIC", spic, 87, Concat({H("4170100000000000"), time_type, H("0001 0411"), Bytes(spic.Items[0].SPIC.begin(), spic.Items[0].SPIC.end())})},
      {"second item: no extra", two, 68, Concat({H("8241200000000000"), time_type, H("0002")})},
      {"SPIC of 31: element too long", spic31, 68, Concat({H("4170100000000000"), time_type, H("0001")})},
      {"SPIC of 30: 32-byte element", spic30, 100,
       Concat({H("4170100000000000"), time_type, H("0001 041E"), Bytes(30, 's')})},
      {"overwrite total vat 0", overwrite, 68, Concat({Bytes(8, 0), time_type, H("0001")})},
      {"300 items", many, 68, Concat({H("5432100000000000"), time_type, H("012C")})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const EncodedReceipt ce = MustEncodeReceipt(c.r);
    // Asserted first, because the next line steps to offset 48 and needs a block at least that
    // long.
    ASSERT_EQ(ce.TotalBlock.size(), c.size);
    EXPECT_EQ(Bytes(ce.TotalBlock.begin() + 48, ce.TotalBlock.end()), c.tail);
  }
  // The cash of the 300-item receipt: 12345 is 54 32 10.
  const EncodedReceipt me = MustEncodeReceipt(many);
  EXPECT_EQ(Bytes(me.TotalBlock.begin() + 32, me.TotalBlock.begin() + 40), H("5432100000000000"));

  // Type and operation are single bytes here (not packed numbers).
  Receipt credit = SampleReceipt();
  credit.Type = ReceiptType::Credit;
  credit.Operation = OperationType::Refund;
  const EncodedReceipt ce = MustEncodeReceipt(credit);
  // Offsets 64 and 65 follow the 32-byte hash and four fields of 8 bytes each.
  EXPECT_EQ(ce.TotalBlock[64], 2);
  EXPECT_EQ(ce.TotalBlock[65], 1);

  // MakeTotalBlock leaves out an extra of more than 32 bytes, and an empty one.
  const Bytes hash(32, 0xAB);
  EXPECT_EQ(MakeTotalBlock(hash, 1, 2, 3, May13(), ReceiptType::Purchase, OperationType::Sale, 0xABCD, Bytes(33, 1)).size(),
            68u);
  // 1, 2 and 3 pack as 10, 20 and 30 followed by zeros, since the lowest digit takes the high half
  // of the first byte. ABCD has two different bytes and so shows the order of the count.
  EXPECT_EQ(MakeTotalBlock(hash, 1, 2, 3, May13(), ReceiptType::Purchase, OperationType::Sale, 0xABCD, {}),
            Concat({hash, H("1000000000000000 2000000000000000 3000000000000000 2024051354153101 00 00 ABCD")}));
  // 32 bytes is the longest extra accepted, and 68 + 32 gives 100.
  EXPECT_EQ(MakeTotalBlock(hash, 1, 2, 3, May13(), ReceiptType::Purchase, OperationType::Sale, 1, Bytes(32, 1)).size(),
            100u);
}

TEST_F(Receipt20Codec, EncodeFailures) {
  // Item VAT that sums past 16 digits (and would wrap 64 bits): illegal calculaton, not a wrap.
  Receipt r = SampleReceipt();
  // 2000 times 9999999999999999 is about 2 * 10^19, above 2^64 (about 1.8 * 10^19). Each VAT on
  // its own can still be packed, so the failure comes from the sum and not from the body.
  r.Items.assign(2000, SampleItem());
  for (auto& it : r.Items) it.VAT = kMaxAmount;
  auto e = EncodeReceipt(r);
  ASSERT_FALSE(e.has_value());
  EXPECT_TRUE(errors::Is(e.error(), ErrIllegalCalculation));
  EXPECT_EQ(e.error().Text(), "illegal calculaton");
  // The innermost message comes first, then the context added by CheckedTotalVAT. The sum already
  // fails at the second item.
  EXPECT_EQ(Messages(e.error()), (std::vector<std::string>{"sum of 9999999999999999 and 9999999999999999 exceeds "
                                                           "9999999999999999",
                                                           "receipt total vat"}));
  // ... unless OverwriteTotalVAT stands in for the sum.
  r.OverwriteTotalVAT = 5;
  EXPECT_TRUE(EncodeReceipt(r).has_value());

  // Cash beyond 16 digits cannot be packed.
  Receipt cash = SampleReceipt();
  // 10^16, the smallest value with 17 digits.
  cash.ReceivedCash = kMaxAmount + 1;
  auto c = EncodeReceipt(cash);
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(errors::Is(c.error(), ErrIllegalDataFormat));

  // A text too long for a length field.
  Receipt big = SampleReceipt();
  big.Items[0].Labels = {std::string(tlv::kMaxSize, 'l')};
  auto b = EncodeReceipt(big);
  ASSERT_FALSE(b.has_value());
  // Only the start of the number is compared, so the test does not depend on the exact size
  // reported.
  EXPECT_TRUE(b.error().Text().starts_with("illegal size value 2097")) << b.error().Text();
}

TEST_F(Receipt20Codec, Decode) {
  Receipt r = SampleReceipt();
  // Item names pass through the receipt code page, so the equality below needs a name that
  // survives the conversion both ways.
  r.Items[0].Name = "Non";
  const EncodedReceipt e = MustEncodeReceipt(r);
  auto d = DecodeReceipt(e.Body);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->Receipt, r);
  EXPECT_TRUE(d->UTags.empty());
  ASSERT_EQ(d->TVS.size(), 1u);
  EXPECT_EQ(d->TVS[0].Tag, kBodyTag);

  // Unknown paths come back with the receipt.
  auto u = DecodeReceipt(H("8D 05 01 01 10 0C 00 00 00"));
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->UTags.String(), "8d.0c");
  EXPECT_EQ(u->Receipt.ReceivedCash, 1u);

  struct Case {
    const char* name;
    Bytes body;
    std::string reason;
    std::vector<std::string> last;
  };
  const Case cases[] = {
      {"two elements", Concat({Bytes(e.Body.begin(), e.Body.begin() + 2 + e.Body[1]), H("8D 00")}),
       "illegal data format", {"found 2 tlv structs, 1 struct expected"}},
      {"no element", H("00 00 00 00"), "illegal data format", {"found 0 tlv structs, 1 struct expected"}},
      {"bad tlv", H("8D 05 01 09"), "", {"failed to decode receipt tlv struct"}},
      {"bad field", H("8D 03 01 01 AA"), "not a bcd digit at 0: aa",
       {"bad received cash value aa", "failed to decode receipt struct"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bad = DecodeReceipt(c.body);
    ASSERT_FALSE(bad.has_value());
    // An empty reason means that the case does not pin the reason text, only the messages.
    if (!c.reason.empty()) {
      EXPECT_EQ(bad.error().Text(), c.reason);
    }
    auto got = Messages(bad.error());
    // Guards the iterator arithmetic below, which would step before the start of a shorter list.
    // Messages from deeper layers may come ahead of the compared tail.
    ASSERT_GE(got.size(), c.last.size());
    EXPECT_EQ(std::vector<std::string>(got.end() - static_cast<std::ptrdiff_t>(c.last.size()), got.end()), c.last);
  }
}

// Random receipts of every shape survive encode, decode and a second encode unchanged.
TEST_F(Receipt20Codec, RoundTrip) {
  // The seed is fixed, so a failing round can be repeated; the trace below gives its number.
  std::mt19937_64 rng(20);
  // Both ends are included. max must stay below the largest 64-bit value, or max + 1 becomes 0 and
  // the remainder is undefined.
  const auto num = [&](std::uint64_t max) { return rng() % (max + 1); };
  const auto text = [&](std::size_t max) {
    std::string s(num(max), ' ');
    for (char& c : s) c = static_cast<char>(num(255));
    return s;
  };
  // Random code page bytes are decoded to text, so the name holds characters that the page can
  // carry back. Random UTF-8 could hold others and would not return unchanged.
  const auto name = [&](std::size_t max) {
    Bytes b(num(max));
    for (auto& c : b) c = static_cast<std::uint8_t>(num(255));
    return text::text2::Codec().Decode(b);
  };
  for (int round = 0; round < 300; ++round) {
    Receipt r;
    r.ReceivedCash = num(kMaxAmount);
    r.ReceivedCard = num(1) ? num(kMaxAmount) : 0;
    // Runs from the start of 2000 in UTC to early 2095.
    r.Time = std::chrono::sys_seconds(std::chrono::seconds(946684800 + num(3'000'000'000)));
    r.Type = static_cast<ReceiptType>(num(99));
    r.Operation = static_cast<OperationType>(num(99));
    if (num(1)) r.OverwriteTotalVAT = num(kMaxAmount);
    if (num(1)) {
      r.RefundInfo.emplace();
      if (num(1)) r.RefundInfo->TerminalID = *codec::NewTerminalID(H("5A5A 000000123456"));
      r.RefundInfo->ReceiptSeq = num(kMaxAmount);
      if (num(1)) r.RefundInfo->DateTime = r.Time;
      const std::string fs = text(8);
      r.RefundInfo->FiscalSign.assign(fs.begin(), fs.end());
    }
    if (num(1)) {
      // Whole millionths, from -180 to 180 and from 0 to 90. The cast to signed comes before the
      // subtraction, since an unsigned 0 - 180000000 would wrap.
      r.Location = Location{static_cast<double>(static_cast<std::int64_t>(num(360'000'000)) - 180'000'000) / 1e6,
                            static_cast<double>(num(90'000'000)) / 1e6};
    }
    // The count is drawn once, in the initialiser; drawn in the condition, it would change at each
    // pass.
    for (std::uint64_t i = num(6); i > 0; --i) {
      ReceiptItem it = NewReceiptItem();
      it.Name = name(70);
      it.Barcode = text(20);
      for (std::uint64_t l = num(3); l > 0; --l) it.Labels.push_back(text(90));
      it.SPIC = text(20);
      it.Units = num(3) == 0 ? 0 : num(kMaxAmount);
      it.PackageCode = text(25);
      if (num(1)) it.OwnerType = static_cast<std::uint8_t>(num(99));
      it.Price = num(kMaxAmount);
      it.VATPercent = static_cast<std::uint8_t>(num(99));
      // At most six items of an eighth of the limit each add up to three quarters of it, so the
      // VAT sum cannot make the encoding fail.
      it.VAT = num(kMaxAmount / 8);
      it.Amount = num(kMaxAmount);
      it.Discount = num(1) ? num(kMaxAmount) : 0;
      it.Other = num(1) ? num(kMaxAmount) : 0;
      if (num(1)) it.CommissionInfo = CommissionInfo{text(12), text(16)};
      r.Items.push_back(std::move(it));
    }
    if (num(1)) {
      r.ExtraInfo = ExtraInfo{.TIN = text(10), .PINFL = text(15), .CarNumber = text(9), .PhoneNumber = text(14),
                              .QRPaymentID = text(40), .QRPaymentProvider = static_cast<std::uint16_t>(num(9999)),
                              .CashedOutFromCard = num(kMaxAmount), .PPTID = text(17),
                              .CardType = static_cast<std::uint8_t>(num(255)), .CardNumber = text(17),
                              .Other = text(33)};
    }
    SCOPED_TRACE(round);
    const EncodedReceipt e = MustEncodeReceipt(r);
    ASSERT_EQ(e.Body.size() % 8, 0u);
    auto d = DecodeReceipt(e.Body);
    ASSERT_TRUE(d.has_value()) << errors::Detailed(d.error());
    EXPECT_TRUE(d->UTags.empty());
    EXPECT_EQ(d->Receipt, r);
    const EncodedReceipt again = MustEncodeReceipt(d->Receipt);
    EXPECT_EQ(again.Body, e.Body);
    // Equal blocks also mean equal hashes, VAT totals and SPIC extras.
    EXPECT_EQ(again.TotalBlock, e.TotalBlock);
  }
}

class Receipt20Math : public ZoneTest {
 protected:
  // A receipt of two items and the header that agrees with it.
  void SetUp() override {
    ZoneTest::SetUp();
    r_.Time = May13();
    r_.Items = {SampleItem(), SampleItem()};
    // Prices add up to 3000 and discounts to 300 + 200, so 2500 is payable, which equals 1500 in
    // cash plus 1000 by card. The VAT of 100 + 200 is the header's 300.
    r_.Items[0].Price = 1000;
    r_.Items[0].VAT = 100;
    r_.Items[1].Price = 2000;
    r_.Items[1].VAT = 200;
    r_.Items[1].Discount = 300;
    r_.Items[1].Other = 200;
    r_.ReceivedCash = 1500;
    r_.ReceivedCard = 1000;
    h_.ReceivedCash = 1500;
    h_.ReceivedCard = 1000;
    h_.TotalVAT = 300;
    h_.Time = May13();
    h_.ItemsCount = 2;
  }
  std::vector<std::string> Check() {
    std::vector<std::string> out;
    for (const errors::Error& e : ValidateReceiptMath(h_, r_, {})) {
      // Plain errors by their text, others as "reason: last context".
      out.push_back(e->CallLog.empty() ? e.Text() : e.Text() + ": " + Messages(e).back());
    }
    return out;
  }
  Receipt r_;
  shortreceipt0400::ShortReceiptInfo h_;
};

TEST_F(Receipt20Math, AgreementKeepsTheList) {
  const std::vector<errors::Error> given = {errors::Errorf("earlier")};
  const auto out = ValidateReceiptMath(h_, r_, given);
  ASSERT_EQ(out.size(), 1u);
  // Compares the error records themselves, so the earlier error must be handed on and not rebuilt
  // with the same text.
  EXPECT_EQ(out[0].Info(), given[0].Info());
}

TEST_F(Receipt20Math, Tolerance) {
  // Payable 2500; received 2500 + 10000 passes, one more fails.
  r_.ReceivedCash = h_.ReceivedCash = 11500;
  EXPECT_TRUE(Check().empty());
  r_.ReceivedCash = h_.ReceivedCash = 11501;
  auto errs = ValidateReceiptMath(h_, r_, {});
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_TRUE(errors::Is(errs[0], ErrIllegalCalculation));
  EXPECT_EQ(Messages(errs[0]), std::vector<std::string>{"difference 10001 between 2500 and 12501 is larger than 10000"});
  // Too little received, the other way round.
  r_.ReceivedCash = h_.ReceivedCash = 0;
  r_.ReceivedCard = h_.ReceivedCard = 0;
  // 11000 + 2000 less the discounts of 500 leaves 12500 payable against nothing received.
  r_.Items[0].Price = 11000;
  EXPECT_EQ(Check(),
            std::vector<std::string>{"illegal calculaton: difference 12500 between 12500 and 0 is larger than 10000"});

  EXPECT_TRUE(compareWithDiff(bcd::NewBCD8fromLong(10000), bcd::NewBCD8fromLong(0)).IsNil());
  EXPECT_TRUE(compareWithDiff(bcd::NewBCD8fromLong(0), bcd::NewBCD8fromLong(10000)).IsNil());
  EXPECT_FALSE(compareWithDiff(bcd::NewBCD8fromLong(0), bcd::NewBCD8fromLong(10001)).IsNil());
}

TEST_F(Receipt20Math, ItemsAndArithmetic) {
  // Discount + Other equal to the price passes; one more fails with the item's index.
  r_.Items[1].Discount = 1800;
  r_.ReceivedCash = h_.ReceivedCash = 200;
  r_.ReceivedCard = h_.ReceivedCard = 0;
  EXPECT_TRUE(Check().empty());
  r_.Items[1].Discount = 1801;
  EXPECT_EQ(Check(),
            std::vector<std::string>{"illegal calculaton: item 1 total discount 2001 shouldn't exceed item price 2000"});

  // Discounts above the prices: the subtraction's underflow, then the tolerance check on the
  // value it returned (3000 - 8200 + 10^16).
  r_.Items[1].Discount = 8000;
  r_.ReceivedCash = h_.ReceivedCash = 0;
  EXPECT_EQ(Check(), (std::vector<std::string>{
                         "illegal calculaton: item 1 total discount 8200 shouldn't exceed item price 2000",
                         "overflow or underflow: underflow after 3000 - 8200",
                         "illegal calculaton: difference 9999999999994800 between 9999999999994800 and 0 is larger "
                         "than 10000",
                     }));

  // Prices that add up past 16 digits: the overflow is reported, never wrapped silently.
  Receipt big;
  big.Time = May13();
  big.Items = {SampleItem(), SampleItem()};
  big.Items[0].Price = big.Items[1].Price = kMaxAmount;
  big.Items[0].VAT = big.Items[1].VAT = 0;
  shortreceipt0400::ShortReceiptInfo h;
  h.Time = May13();
  h.ItemsCount = 2;
  // The second addition overflows and is reported from within the loop, ahead of the later checks.
  // Those may add errors of their own, so only the first is pinned.
  const auto errs = ValidateReceiptMath(h, big, {});
  ASSERT_GE(errs.size(), 1u);
  EXPECT_EQ(errs[0].Text(), "overflow or underflow");
}

TEST_F(Receipt20Math, HeaderComparisons) {
  // The receipt still agrees with itself, so the list holds just the five header differences, in
  // the order in which they are compared.
  h_.ReceivedCard = 1;
  h_.ReceivedCash = 2;
  h_.TotalVAT = 3;
  h_.ItemsCount = 4;
  h_.Time = May13() + std::chrono::seconds(1);
  const auto errs = ValidateReceiptMath(h_, r_, {});
  std::vector<std::string> texts;
  for (const auto& e : errs) {
    EXPECT_TRUE(e->CallLog.empty());  // plain errors
    texts.push_back(e.Text());
  }
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "receipt body ReceivedCard 1000 != receipt header ReceivedCard 1",
                       "receipt body ReceivedCash 1500 != receipt header ReceivedCash 2",
                       "receipt body TotalVAT 300 != receipt header TotalVAT 3",
                       "receipt body ItemsCount 2 != receipt header ItemsCount 4",
                       "receipt body Time 2024-05-13 15:31:01 +0500 +05 != receipt header Time 2024-05-13 15:31:02 "
                       "+0500 +05",
                   }));
  // OverwriteTotalVAT, even zero, is what is compared.
  h_ = {};
  h_.ReceivedCash = 1500;
  h_.ReceivedCard = 1000;
  h_.Time = May13();
  h_.ItemsCount = 2;
  r_.OverwriteTotalVAT = 0;
  EXPECT_TRUE(Check().empty());
}

}  // namespace
}  // namespace orvane::common::lib::receipt::receipt20
