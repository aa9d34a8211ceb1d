/*
 * Tests the free Write and the writer class built on it. The free function is checked for length
 * bytes, placement, wrapping in place and range failures; the class is driven up to its exact
 * limit, then its counters and bytes are compared. The shared TLV library is the reference: its
 * encoder must give the same bytes, and its decoder must read back what was written.
 */
#include "orvane/fiscal-drive-emulator/applet/applet0400/tlv/tlv.h"

#include <gtest/gtest.h>

#include <numeric>

#include "orvane/common/lib/tlv/tlv.h"

namespace orvane::fiscal_drive_emulator::applet::applet0400::tlv {
namespace {

using javacard::lang::Bytes;
using javacard::lang::Failure;
namespace common_tlv = ::orvane::common::lib::tlv;

TEST(TlvWrite, LengthGroupsAndResult) {
  Bytes src(300);
  std::iota(src.begin(), src.end(), 0);
  // EE marks untouched bytes: an empty value takes just the tag and 00, so dst[5] must still hold
  // it.
  Bytes dst(320, 0xEE);
  EXPECT_EQ(Write(dst, 3, 0xA0, src, 0, 0), 2);
  EXPECT_EQ(dst[3], 0xA0);
  EXPECT_EQ(dst[4], 0x00);
  EXPECT_EQ(dst[5], 0xEE);
  EXPECT_EQ(Write(dst, 0, 0xA5, src, 10, 200), 203);
  // 200 is 72 + 1 * 128: the low group 48 with bit 7 set gives C8, and the next group is 01.
  EXPECT_EQ(dst[1], 0xC8);
  EXPECT_EQ(dst[2], 0x01);
  EXPECT_EQ(Bytes(dst.begin() + 3, dst.begin() + 203), Bytes(src.begin() + 10, src.begin() + 210));
  // 127 is the longest value with one length byte: 1 + 1 + 127 = 129.
  EXPECT_EQ(Write(dst, 0, 0x01, src, 0, 127), 129);
  EXPECT_EQ(dst[1], 0x7F);
  // Every length agrees with the shared encoder.
  for (int n : {0, 1, 127, 128, 255, 300}) {
    const std::int16_t size = Write(dst, 0, 0x04, src, 0, static_cast<std::int16_t>(n));
    const auto want = common_tlv::MustEncode(0x04, std::span<const std::uint8_t>(src).first(n));
    EXPECT_EQ(Bytes(dst.begin(), dst.begin() + size), want) << n;
  }
}

TEST(TlvWrite, ContentWrappedInPlaceAndBoundsRaised) {
  // Content at the start of an array is wrapped into a container in the same array.
  Bytes a(64, 0);
  for (int i = 0; i < 10; i++) a[i] = static_cast<std::uint8_t>(i + 1);
  // Copied before the wrap, which overwrites the start of a.
  const Bytes content(a.begin(), a.begin() + 10);
  // The ten bytes move from 0 to 2 over themselves, so a plain forward copy would spoil them.
  EXPECT_EQ(Write(a, 0, 0xA3, a, 0, 10), 12);
  EXPECT_EQ(Bytes(a.begin() + 2, a.begin() + 12), content);
  Bytes dst(10);
  EXPECT_THROW(Write(dst, 0, 1, a, 0, 9), Failure);   // 11 bytes into 10
  // The 7-byte element would fit dst, so it is the source range that raises: 60 + 5 is 65, over
  // 64.
  EXPECT_THROW(Write(dst, 0, 1, a, 60, 5), Failure);  // source beyond
}

TEST(TlvWriter, ExactLimitAndRefusal) {
  Bytes work(256, 0xEE);
  TLVWriterImpl w;
  // The limit counts content, not array positions: 20 bytes from offset 4 fill indexes 4 to 23.
  w.Init(work, 4, 20);
  const Bytes eight(8, 9);
  EXPECT_TRUE(w.Write_(3, eight));  // 10
  EXPECT_TRUE(w.Write(1, std::int16_t{-2}));  // 14
  EXPECT_TRUE(w.Write____(2, 5));  // 17
  EXPECT_TRUE(w.Write____(6, 6));  // 20: exactly the limit
  EXPECT_FALSE(w.Write____(7, 7));
  EXPECT_FALSE(w.Write(7, std::int16_t{7}));
  EXPECT_FALSE(w.Write_(7, Bytes{}));  // even an empty value needs 2 bytes
  EXPECT_EQ(w.GetLength(), 20);
  EXPECT_EQ(w.GetOffset(), 24);
  // Indexes 24 and 3 border the content; EE there shows that the refused writes left no trace.
  EXPECT_EQ(work[24], 0xEE);
  EXPECT_EQ(work[3], 0xEE);
  const auto tree = common_tlv::Decode(std::span<const std::uint8_t>(work).subspan(4, 20));
  ASSERT_TRUE(tree.has_value());
  ASSERT_EQ(tree->size(), 4u);
  EXPECT_EQ((*tree)[1].Tag, 1);
  EXPECT_EQ(Bytes((*tree)[1].Value.begin(), (*tree)[1].Value.end()), (Bytes{0xFF, 0xFE}));
  w.Reset(4, 0);
  EXPECT_EQ(w.GetLength(), 0);
  EXPECT_EQ(w.GetOffset(), 4);
}

TEST(TlvWriter, TwoLengthBytesCountedForLongValues) {
  Bytes work(256, 0);
  const Bytes v(128, 1);
  TLVWriterImpl w;
  w.Init(work, 0, 131);
  EXPECT_TRUE(w.Write_(1, v));  // 1 + 2 + 128
  EXPECT_EQ(w.GetLength(), 131);
  w.Init(work, 0, 130);
  // One byte less than the element needs, and the second length byte is what tips it over.
  EXPECT_FALSE(w.Write_(1, v));
  bufferable::BaseBufferable view(128);
  const Bytes rec(140, 3);
  Bytes recCopy = rec;
  view.Set_(recCopy, 4);
  w.Init(work, 0, 248);
  EXPECT_TRUE(w.Write__(9, view, bufferable::Field{2, 6}));
  EXPECT_EQ(Bytes(work.begin(), work.begin() + 8), (Bytes{9, 6, 3, 3, 3, 3, 3, 3}));
}

}  // namespace
}  // namespace orvane::fiscal_drive_emulator::applet::applet0400::tlv
