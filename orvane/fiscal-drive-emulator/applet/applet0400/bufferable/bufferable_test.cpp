/*
 * Pins down how views are pointed and how the field operations compute positions, lengths and
 * return values, including 16-bit wrap and refusal without side effects. Arrays are filled with
 * consecutive bytes by Iota, so a copy that is shifted or cut short shows up as a mismatch. Most
 * views start at a non-zero offset or fields lie inside the record, which separates the view
 * offset from the field offset in the expected numbers. Failures are caught through Raised and
 * compared by text, or expected directly as exceptions.
 */
#include "orvane/fiscal-drive-emulator/applet/applet0400/bufferable/bufferable.h"

#include <gtest/gtest.h>

#include <numeric>

namespace orvane::fiscal_drive_emulator::applet::applet0400::bufferable {
namespace {

using javacard::lang::Failure;

// Lets the refusal cases compare the failure's text. Exceptions of other types are not caught here
// and fail the calling test.
std::string Raised(const std::function<void()>& f) {
  try {
    f();
  } catch (const Failure& e) {
    return e.Text();
  }
  return "";
}

Bytes Iota(std::size_t n, std::uint8_t start = 0) {
  Bytes b(n);
  std::iota(b.begin(), b.end(), start);
  return b;
}

TEST(BufferableView, PointingDisposeAndSixteenBitEnd) {
  Bytes area(300);
  BaseBufferable v(154);
  EXPECT_EQ(v.GetOffset(), -1);
  EXPECT_FALSE(v.HasBuffer());
  EXPECT_EQ(v.Set_(area, 10), 164);
  EXPECT_EQ(v.GetBuffer().data(), area.data());
  BaseBufferable w(32);
  w.Set(v);
  EXPECT_EQ(w.GetOffset(), 10);
  EXPECT_EQ(w.GetSize(), 32);  // the size is not taken
  v.Dispose();
  EXPECT_FALSE(v.HasBuffer());
  EXPECT_EQ(v.GetOffset(), -1);
  EXPECT_EQ(v.GetSize(), 154);
  // Pointing a view checks no room: the offset lies far behind the 300-byte array and nothing
  // raises. The sum 32799 is returned as 32799 - 65536 = -32737.
  EXPECT_EQ(w.Set_(area, 32767), -32737);  // 32767 + 32 wraps
  Buffer b(8);
  EXPECT_EQ(b.Set__(area, 100, 20), 120);
  EXPECT_EQ(b.GetSize(), 20);
}

TEST(BufferableCopy, SmallerOfFieldAndSourceSize) {
  Bytes rec = Iota(192, 1);
  Bytes dst(64, 0);
  BaseBufferable receipt(154);
  receipt.Set_(rec, 2);
  BaseBufferable d(64);
  d.Set_(dst, 0);
  // A 154-byte record into a 32-byte field: 32 bytes, result = field position + 32.
  EXPECT_EQ(Copy_(receipt, d, Field{8, 32}), 40);
  EXPECT_EQ(Bytes(dst.begin() + 8, dst.begin() + 40), Bytes(rec.begin() + 2, rec.begin() + 34));
  // A 4-byte source into a 32-byte field copies 4.
  BaseBufferable small(4);
  small.Set_(rec, 100);
  // The field would end at 40 + 32 = 72, behind the 64-byte array, yet the copy succeeds because
  // the range check covers just the 4 bytes that are moved.
  EXPECT_EQ(Copy_(small, d, Field{40, 32}), 44);
  EXPECT_EQ(Bytes(dst.begin() + 40, dst.begin() + 44), Bytes(rec.begin() + 100, rec.begin() + 104));
  EXPECT_EQ(dst[44], 0);
}

TEST(BufferableCopy, FieldFormsAndResults) {
  Bytes a = Iota(64);
  Bytes b(64, 0);
  BaseBufferable va(32), vb(32);
  va.Set_(a, 16);
  vb.Set_(b, 8);
  // The source starts at 16 + 4 = 20 and the destination at 8 + 2 = 10; the shorter field gives 6
  // bytes, so the result is 16.
  EXPECT_EQ(Copy___(va, Field{4, 8}, vb, Field{2, 6}), 16);  // 6 bytes to b[10..16)
  EXPECT_EQ(Bytes(b.begin() + 10, b.begin() + 16), Bytes(a.begin() + 20, a.begin() + 26));
  Bytes plain(16, 0);
  EXPECT_EQ(Copy____(va, Field{0, 8}, plain, 4), 12);
  EXPECT_EQ(Bytes(plain.begin() + 4, plain.begin() + 12), Bytes(a.begin() + 16, a.begin() + 24));
  // Bytes 60 to 63 are the last of the source; a copy of the full field length would run past its
  // end. The destination is 8 + 20 = 28, so the result is 32.
  EXPECT_EQ(Copy_____(a, 60, 4, vb, Field{20, 32}), 32);  // maxLen 4 < field 32
  EXPECT_EQ(Bytes(b.begin() + 28, b.begin() + 32), Bytes(a.begin() + 60, a.end()));
  EXPECT_EQ(Copy_____(a, 0, 40, vb, Field{0, 3}), 11);  // field 3 < maxLen 40
}

TEST(BufferableCopy, OverlappingAndSameStartCopies) {
  Bytes a = Iota(32);
  BaseBufferable v(32);
  v.Set_(a, 0);
  // Bytes 0 to 9 move to 4 to 13. A simple loop from the front would overwrite bytes 4 to 9 before
  // reading them and repeat the first four values.
  Copy___(v, Field{0, 10}, v, Field{4, 10});  // forward overlap
  EXPECT_EQ(Bytes(a.begin() + 4, a.begin() + 14), Iota(10));
  std::iota(a.begin(), a.end(), 0);  // refill in place: the view keeps pointing at it
  // The opposite direction, where a loop from the back would spoil the source.
  Copy___(v, Field{4, 10}, v, Field{0, 10});  // backward overlap
  EXPECT_EQ(Bytes(a.begin(), a.begin() + 10), Iota(10, 4));
  std::iota(a.begin(), a.end(), 0);
  Copy___(v, Field{3, 10}, v, Field{3, 10});
  EXPECT_EQ(a, Iota(32));
}

TEST(BufferableCopy, NoRoomRaisesAndChangesNothing) {
  Bytes a = Iota(16);
  Bytes b(16, 0);
  BaseBufferable va(16), vb(16);
  va.Set_(a, 0);
  vb.Set_(b, 0);
  // The cases share the arrays a and b, both of 16 bytes, and miss the room by position, by length
  // or by having no buffer. For example a 4-byte field at 13 would end at 17, and offset 32767
  // plus field offset 1 wraps to -32768.
  struct Case {
    const char* name;
    std::function<void()> f;
  } cases[] = {
      {"dst field beyond", [&] { Copy___(va, Field{0, 4}, vb, Field{13, 4}); }},
      {"src field beyond", [&] { Copy___(va, Field{14, 4}, vb, Field{0, 4}); }},
      {"record beyond", [&] { BaseBufferable r(20); r.Set_(a, 0); Copy_(r, vb, Field{0, 20}); }},
      {"plain dst beyond", [&] { Copy____(va, Field{0, 8}, b, 9); }},
      {"plain src beyond", [&] { Copy_____(a, 12, 8, vb, Field{0, 8}); }},
      {"negative position", [&] { Copy___(va, Field{-1, 2}, vb, Field{0, 2}); }},
      {"offset wraps", [&] { BaseBufferable w(2); w.Set_(b, 32767); Copy___(va, Field{0, 2}, w, Field{1, 2}); }},
      {"short beyond", [&] { WriteShort(7, vb, Field{15, 2}); }},
      {"read short beyond", [&] { ReadShort(vb, Field{15, 2}); }},
      {"inc short beyond", [&] { IncShort(vb, Field{15, 2}); }},
      {"released view", [&] { BaseBufferable r(8); Copy_(va, r, Field{0, 8}); }},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Raised(c.f), "Index out of bounds") << c.name;
    // Comparing both arrays after each case catches a partial write at once, before it could
    // disturb the next case.
    EXPECT_EQ(a, Iota(16)) << c.name;
    EXPECT_EQ(b, Bytes(16, 0)) << c.name;
  }
}

TEST(BufferableShort, BigEndianAndWrap) {
  Bytes a(8, 0);
  BaseBufferable v(8);
  v.Set_(a, 2);
  // The position is 2 + 1 = 3, so the bytes land in a[3] and a[4] and the result is 5.
  EXPECT_EQ(WriteShort(-2, v, Field{1, 2}), 5);
  EXPECT_EQ(a[3], 0xFF);
  EXPECT_EQ(a[4], 0xFE);
  EXPECT_EQ(ReadShort(v, Field{1, 2}), -2);
  WriteShort(0x7FFF, v, Field{0, 2});
  EXPECT_EQ(IncShort(v, Field{0, 2}), -32768);
  EXPECT_EQ(a[2], 0x80);
  EXPECT_EQ(a[3], 0x00);
  WriteShort(-1, v, Field{0, 2});
  // 0xFFFF plus 1 must carry through both bytes and come back to zero.
  EXPECT_EQ(IncShort(v, Field{0, 2}), 0);
}

TEST(BufferableByteCompareZero, Basics) {
  Bytes a{1, 2, 0xFF, 0xFF, 0, 0, 0, 9};
  BaseBufferable v(8);
  v.Set_(a, 0);
  EXPECT_EQ(ReadByte(v, Field{7, 1}), 9);
  EXPECT_THROW(ReadByte(v, Field{8, 1}), Failure);
  // A longer field is greater whatever its bytes.
  EXPECT_EQ(Compare(v, Field{2, 2}, v, Field{4, 3}), -1);
  EXPECT_EQ(Compare(v, Field{4, 3}, v, Field{2, 2}), 1);
  EXPECT_EQ(Compare(v, Field{0, 1}, v, Field{1, 1}), -1);
  EXPECT_EQ(Compare(v, Field{2, 1}, v, Field{3, 1}), 0);
  Zero(v, Field{1, 3});
  EXPECT_EQ(a, (Bytes{1, 0, 0, 0, 0, 0, 0, 9}));
  EXPECT_THROW(Zero(v, Field{6, 3}), Failure);
  // The refused range was 6 to 8, one byte too long; the untouched 9 shows that the part inside
  // the array was not cleared either.
  EXPECT_EQ(a[7], 9);
}

}  // namespace
}  // namespace orvane::fiscal_drive_emulator::applet::applet0400::bufferable
