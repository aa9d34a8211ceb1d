/*
 * Checks the packed decimals in two ways: against small tables of bytes and texts, and against
 * 64-bit integer arithmetic on thousands of pseudo-random values. The generators have fixed seeds,
 * so a failing pair comes back on the next run. Error cases compare messages word for word, so a
 * reworded message in the code under test must be changed here as well.
 */
#include "orvane/common/lib/bcd/bcd.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace orvane::common::lib::bcd {
namespace {

using Bytes = std::vector<std::uint8_t>;
using format::Sprintf;

Bytes ToVec(std::span<const std::uint8_t> s) { return Bytes(s.begin(), s.end()); }

// Reports a failure without ending the test and hands back zero in place of the missing value, so
// the checks after it still run. The inner condition keeps r.error() from being read on success.
BCD8 Must(errors::Result<BCD8> r) {
  EXPECT_TRUE(r.has_value()) << (r.has_value() ? "" : errors::Detailed(r.error()));
  return r.value_or(BCD8{});
}

TEST(BcdLayout, UnitsDigitInHighNibble) {
  struct Case {
    std::uint64_t v;
    Bytes bytes;  // the shortest form
    const char* text;
  };
  const Case cases[] = {
      {0, {0x00}, "0"},
      {5, {0x50}, "5"},
      {10, {0x01}, "10"},
      {12, {0x21}, "12"},
      {1234, {0x43, 0x21}, "1234"},
      {100, {0x00, 0x10}, "100"},
      {9999999999999999ull, Bytes(8, 0x99), "9999999999999999"},
      {1000000000000000ull, {0, 0, 0, 0, 0, 0, 0, 0x01}, "1000000000000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const BCD8 b = NewBCD8fromLong(c.v);
    EXPECT_EQ(ToVec(b.Bytes()), c.bytes);
    EXPECT_EQ(b.String(), c.text);
    EXPECT_EQ(Sprintf("%v", b), c.text);
    EXPECT_EQ(b.ToLong(), c.v);
    EXPECT_EQ(b.IsZero(), c.v == 0);
    const BCD8 back = Must(NewBCD8(c.bytes));
    EXPECT_EQ(back, b);
    EXPECT_EQ(BuftoBCD8toLong(c.bytes), c.v);
  }
  // A full 8-byte form reads the same as its prefix.
  EXPECT_EQ(Must(NewBCD8(Bytes{0x43, 0x21, 0, 0, 0, 0, 0, 0})).ToLong(), 1234u);
  EXPECT_EQ(Must(NewBCD8(Bytes{})), BCD8{});
  // dst starts out non-zero so that the copy has to replace old digits: 70 must become 43 21.
  BCD8 dst = NewBCD8fromLong(7);
  NewBCD8fromLong(1234).CopyTo(dst);
  EXPECT_EQ(dst.ToLong(), 1234u);
  // More than 16 digits keep the low 16.
  EXPECT_EQ(NewBCD8fromLong(12345678901234567ull).ToLong(), 2345678901234567ull);
  // BuftoBCD8toLong reads at most 8 bytes and tests no digits.
  EXPECT_EQ(BuftoBCD8toLong(Bytes{0x21, 0, 0, 0, 0, 0, 0, 0, 0x55}), 12u);
  // The low nibble A counts as ten tens: 10 * 10 + 0 = 100.
  EXPECT_EQ(BuftoBCD8toLong(Bytes{0x0A}), 100u);
}

TEST(BcdNew, Errors) {
  auto r = NewBCD8(Bytes(9, 0));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "bad bcd number len 9, should be 8 or less");

  r = NewBCD8(Bytes{0x4A});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "not a bcd digit at 0: 4a");
  // Two entries, oldest first: the digit error from CheckBCD, then the context that NewBCD8 adds
  // with all the input bytes.
  ASSERT_EQ(r.error()->CallLog.size(), 2u);
  EXPECT_EQ(r.error()->CallLog[1].Message, "not a bcd number 4a");

  r = NewBCD8(Bytes{0x12, 0xA0, 0x11});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "not a bcd digit at 1: a0");
  EXPECT_EQ(r.error()->CallLog[1].Message, "not a bcd number 12a011");

  EXPECT_TRUE(CheckBCD(Bytes{}).has_value());
  EXPECT_TRUE(CheckBCD(Bytes{0x00, 0x99, 0x45}).has_value());
}

TEST(BcdCompare, NibbleOrder) {
  EXPECT_EQ(NewBCD8fromLong(10).Compare(NewBCD8fromLong(9)), 1);  // 01 vs 90: tens decide first
  EXPECT_EQ(NewBCD8fromLong(9).Compare(NewBCD8fromLong(10)), -1);
  EXPECT_EQ(NewBCD8fromLong(1234).Compare(NewBCD8fromLong(1234)), 0);
  std::mt19937_64 rng(7);
  for (int i = 0; i < 2000; ++i) {
    // Every third pair is made equal on purpose, since two random values from this range would
    // hardly ever match.
    const std::uint64_t a = rng() % 10000000000000000ull, b = i % 3 == 0 ? a : rng() % 10000000000000000ull;
    const int want = a > b ? 1 : a < b ? -1 : 0;
    ASSERT_EQ(NewBCD8fromLong(a).Compare(NewBCD8fromLong(b)), want) << a << " " << b;
    const auto da = NewBCD8fromLong(a).ToArray16().value();
    ASSERT_EQ(da.Compare(NewBCD8fromLong(b).ToArray16().value()), want);
  }
}

TEST(BcdArith, AgainstIntegers) {
  constexpr std::uint64_t kLimit = 10000000000000000ull;
  std::mt19937_64 rng(11);
  for (int i = 0; i < 5000; ++i) {
    // Mix full-range values with small ones so that carries of every length occur.
    const std::uint64_t a = (i % 2 ? rng() % kLimit : rng() % 100000);
    // a is small for even i and b for multiples of 3, so all four pairings of small and full-range
    // operands turn up in every six rounds. a + b stays below 2 * 10^16 and cannot wrap the 64-bit
    // reference sum.
    const std::uint64_t b = (i % 3 ? rng() % kLimit : rng() % 1000);
    const BCD8 x = NewBCD8fromLong(a), y = NewBCD8fromLong(b);
    auto sum = x.Add(y);
    if (a + b < kLimit) {
      ASSERT_TRUE(sum.has_value()) << a << "+" << b;
      ASSERT_EQ(sum->ToLong(), a + b);
    } else {
      ASSERT_FALSE(sum.has_value());
      ASSERT_TRUE(errors::Is(sum.error(), ErrOverflowOrUnderflow));
    }
    auto diff = x.Sub(y);
    // Equal operands belong to the success side: the difference is zero and no borrow is left.
    if (a >= b) {
      ASSERT_TRUE(diff.has_value()) << a << "-" << b;
      ASSERT_EQ(diff->ToLong(), a - b);
    } else {
      ASSERT_FALSE(diff.has_value());
      ASSERT_TRUE(errors::Is(diff.error(), ErrOverflowOrUnderflow));
    }
  }
}

TEST(BcdArith, OverflowUnderflowAndBadOperands) {
  auto r = NewBCD8fromLong(9999999999999999ull).Add(NewBCD8fromLong(1));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "overflow or underflow");
  // One entry only: Arith makes the error with its message, and BCD8::Add passes it on as it is.
  ASSERT_EQ(r.error()->CallLog.size(), 1u);
  EXPECT_EQ(r.error()->CallLog[0].Message, "overflow after 9999999999999999 + 1");

  r = NewBCD8fromLong(1).Sub(NewBCD8fromLong(2));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(errors::Is(r.error(), ErrOverflowOrUnderflow()));
  EXPECT_EQ(r.error()->CallLog[0].Message, "underflow after 1 - 2");

  BCD8 bad{};
  // The low nibble of byte 3 is the tens digit of weight 100^3, so ToLong below gives 11 * 10 *
  // 1,000,000 = 110,000,000.
  bad[3] = 0x0B;
  r = bad.Add(NewBCD8fromLong(1));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "failed to convert bcd number 0000000b00000000 to array");
  EXPECT_EQ(r.error()->CallLog.back().Message, "failed to convert bcd number 0000000b00000000 to array");
  r = NewBCD8fromLong(1).Sub(bad);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "failed to convert bcd number 0000000b00000000 to array");

  // Nibbles above 9 are not tested by the plain readers.
  EXPECT_EQ(bad.ToLong(), 110000000u);
  // Bytes 7 to 4 are zero on both sides; at byte 3 the low nibbles 11 and 9 decide.
  EXPECT_EQ(bad.Compare(NewBCD8fromLong(99999999)), 1);
}

TEST(BcdArray16, DigitsAndFlags) {
  const Array16 a = NewBCD8fromLong(1234).ToArray16().value();
  EXPECT_EQ(a[0], 4);
  EXPECT_EQ(a[1], 3);
  EXPECT_EQ(a[2], 2);
  EXPECT_EQ(a[3], 1);
  EXPECT_EQ(a[4], 0);
  EXPECT_EQ(a.ToBCD8().value(), NewBCD8fromLong(1234));

  Array16 nines{};
  nines.fill(9);
  Array16 one{};
  one[0] = 1;
  // Digit 0 gives 9 + 1 = 10 and each later digit 9 + 0 + 1 = 10, so the carry runs the full
  // length and out of digit 15.
  auto [sum, carry] = nines.Add(one);
  EXPECT_TRUE(carry);
  EXPECT_EQ(sum, Array16{});
  auto [diff, borrow] = Array16{}.Sub(one);
  EXPECT_TRUE(borrow);
  EXPECT_EQ(diff, nines);  // 0 - 1 + 10^16

  Array16 bad{};
  // The bad digit is the last one packed, the low nibble of byte 7, so ToBCD8 must test the array
  // to its end.
  bad[15] = 10;
  auto r = bad.ToBCD8();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "not a bcd array 0000000000000000000000000000000a");
}

}  // namespace
}  // namespace orvane::common::lib::bcd
