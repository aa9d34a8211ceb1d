/*
 * Exercises addition, increment, comparison and validity checks on 16-digit decimal numbers packed
 * into 8 bytes. Num turns an integer into that form, and Two holds a pair of operands with views
 * over them, so a test calls an operation through the views and then reads the result straight
 * from the arrays. A random test holds the decimal code against plain integer arithmetic. The
 * scratch window outlives a single test, so the test that moves it must take it off its local
 * arrays before it ends.
 */
#include "orvane/fiscal-drive-emulator/applet/applet0400/bcd8/bcd8.h"

#include <gtest/gtest.h>

#include <random>

namespace orvane::fiscal_drive_emulator::applet::applet0400::bcd8 {
namespace {

using javacard::lang::Bytes;

using bufferable::BaseBufferable;
using javacard::lang::Failure;

constexpr Field kF{0, 8};

// Takes two decimal digits per byte, lowest pair first, and puts the lower digit of the pair in
// the high nibble. For 1234 the first pair is 34, stored as 0x43, and the next is 12, stored as
// 0x21.
Bytes Num(std::uint64_t v) {
  Bytes b(8, 0);
  for (int i = 0; i < 8; i++, v /= 100) {
    const int d = static_cast<int>(v % 100);
    b[i] = static_cast<std::uint8_t>((d % 10) << 4 | d / 10);
  }
  return b;
}

// The views point into this object's own a and b, so a copied Two would still have views on the
// arrays of the one it was copied from.
struct Two {
  Bytes a, b;
  BaseBufferable va{8}, vb{8};
  Two(Bytes x, Bytes y) : a(std::move(x)), b(std::move(y)) {
    va.Set_(a, 0);
    vb.Set_(b, 0);
  }
};

TEST(Bcd8Add, KnownValuesAndOverflow) {
  Two t(Bytes{0x43, 0x21, 0, 0, 0, 0, 0, 0}, Bytes{0x70, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_TRUE(Add(t.va, kF, t.vb, kF));
  EXPECT_EQ(t.a, (Bytes{0x14, 0x21, 0, 0, 0, 0, 0, 0}));  // 1234 + 7 = 1241

  Two max(Bytes(8, 0x99), Num(1));
  EXPECT_FALSE(Add(max.va, kF, max.vb, kF));
  EXPECT_EQ(max.a, Bytes(8, 0x99));
  EXPECT_FALSE(Inc(max.va, kF));
  EXPECT_EQ(max.a, Bytes(8, 0x99));
}

TEST(Bcd8Add, InvalidDigitOfEitherOperandStoresNothing) {
  for (auto [a, b] : {std::pair{Num(5), Bytes{0x0A, 0, 0, 0, 0, 0, 0, 0}},
                      std::pair{Bytes{0, 0, 0, 0, 0, 0, 0, 0xF0}, Num(5)},
                      std::pair{Num(99), Bytes{0, 0, 0, 0, 0, 0, 0x0B, 0}}}) {
    Two t(a, b);
    EXPECT_FALSE(Add(t.va, kF, t.vb, kF));
    EXPECT_EQ(t.a, a);
  }
  // The units digit 5 is good and the tens digit is 0xA. Adding one would not carry into the tens,
  // so this shows that Inc checks digits it does not have to change.
  Two inv(Bytes{0x5A, 0, 0, 0, 0, 0, 0, 0}, Num(0));
  EXPECT_FALSE(Inc(inv.va, kF));
}

TEST(Bcd8Add, MatchesIntegerArithmeticOnRandomValues) {
  std::mt19937_64 rng(7);
  std::uniform_int_distribution<std::uint64_t> val(0, 9999999999999999ULL);
  for (int i = 0; i < 2000; i++) {
    const std::uint64_t x = val(rng) >> (rng() % 50), y = val(rng) >> (rng() % 50);
    Two t(Num(x), Num(y));
    const bool ok = Add(t.va, kF, t.vb, kF);
    EXPECT_EQ(ok, x + y <= 9999999999999999ULL);
    EXPECT_EQ(t.a, ok ? Num(x + y) : Num(x));
    // After a successful Add the view va holds x + y, so y is compared with the sum and the result
    // is -1, or 0 when x is 0. After a refused one va still holds x.
    EXPECT_EQ(Compare(t.vb, t.va), ok ? (y > x + y ? 1 : y < x + y ? -1 : 0) : (y > x ? 1 : y < x ? -1 : 0));
  }
  Two inc(Num(9999), Num(0));
  EXPECT_TRUE(Inc(inc.va, kF));
  EXPECT_EQ(inc.a, Num(10000));
}

TEST(Bcd8Add, WorksAtFieldPositionsAndThroughTheScratchWindow) {
  Bytes rec(40, 0);
  BaseBufferable v(32);
  v.Set_(rec, 4);
  const Bytes five = Num(5);
  std::copy(five.begin(), five.end(), rec.begin() + 14);  // field {10, 8}
  Bytes scratch(20, 0xEE);
  SetScratch(scratch, 12);
  // Both operands and the destination are the same bytes, so 5 + 5 must come out right although
  // the result overwrites its own inputs.
  EXPECT_TRUE(Add(v, Field{10, 8}, v, Field{10, 8}));
  EXPECT_EQ(Bytes(rec.begin() + 14, rec.begin() + 22), Num(10));
  EXPECT_EQ(Bytes(scratch.begin() + 12, scratch.end()), Num(10));  // the window is clobbered
  EXPECT_THROW(Add(v, Field{30, 8}, v, Field{0, 8}), Failure);  // no room in the destination
  Bytes tiny(4);
  SetScratch(tiny, 0);
  EXPECT_THROW(Inc(v, Field{0, 8}), Failure);  // window shorter than 8 bytes
  // The window still points into tiny, which is about to be destroyed.
  SetScratch({}, 0);
}

TEST(Bcd8Compare, DigitOrderNotByteOrder) {
  Two t(Bytes{0x01, 0, 0, 0, 0, 0, 0, 0}, Bytes{0x10, 0, 0, 0, 0, 0, 0, 0});  // 10 and 1
  // As plain bytes 0x01 is below 0x10, but the tens digit sits in the low nibble, so the first
  // number is the greater.
  EXPECT_EQ(Compare(t.va, t.vb), 1);
  EXPECT_EQ(Compare(t.vb, t.va), -1);
  EXPECT_EQ(Compare(t.va, t.va), 0);
}

TEST(Bcd8Tests, ZeroAndValidity) {
  Bytes b(10, 0);
  BaseBufferable v(8);
  v.Set_(b, 0);
  EXPECT_TRUE(IsZero(v, kF));
  EXPECT_TRUE(IsValid(v, kF));
  b[7] = 0x90;
  EXPECT_FALSE(IsZero(v, kF));
  EXPECT_TRUE(IsValid(v, kF));
  b[7] = 0x9A;
  EXPECT_FALSE(IsValid(v, kF));
  EXPECT_FALSE(IsValid(v, Field{3, 8}));  // only 7 bytes of room: false, no raise
  BaseBufferable none(8);
  EXPECT_FALSE(IsValid(none, kF));
}

}  // namespace
}  // namespace orvane::fiscal_drive_emulator::applet::applet0400::bcd8
