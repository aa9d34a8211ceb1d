/*
 * Checks the CRC-32C functions against published values and a slow bitwise reference, then the
 * tees built on them. The dispatched and the table-driven computation get the same inputs, so a
 * difference between them shows up on a CPU that has the instruction. The tee tests feed readers
 * from Trickle, which delivers short pieces and ends with a chosen error, and writers from
 * BufferWriter or FailingWriter sinks.
 */
#include "orvane/common/lib/codec/crc32.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <string_view>
#include <vector>

namespace orvane::common::lib::codec {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Bit-at-a-time reference, straight from the definition.
std::uint32_t Reference(std::span<const std::uint8_t> b) {
  // The register starts as all ones and is inverted at the end, so empty input gives 0.
  std::uint32_t c = 0xFFFFFFFF;
  for (std::uint8_t v : b) {
    c ^= v;
    // In the reflected form the lowest bit leaves first, and the polynomial is folded in only when
    // that bit was 1.
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78 : c >> 1;
  }
  return ~c;
}

TEST(CodecCRC32C, KnownValues) {
  Bytes ascending(32), descending(32);
  std::iota(ascending.begin(), ascending.end(), 0);
  // Filling through reverse iterators puts 0 in the last byte and 31 in the first.
  std::iota(descending.rbegin(), descending.rend(), 0);
  struct Case {
    Bytes data;
    std::uint32_t want;
  } cases[] = {
      {B("123456789"), 0xE3069283},  // the standard check value
      {{}, 0x00000000},
      {Bytes(32, 0x00), 0x8A9136AA},  // iSCSI test vectors
      {Bytes(32, 0xFF), 0x62A8AB43},
      {ascending, 0x46DD794E},
      {descending, 0x113FDB5C},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CRC32C(c.data), c.want) << testing::PrintToString(c.data);
    EXPECT_EQ(UpdateCRC32CPortable(0, c.data), c.want);
  }
  EXPECT_EQ(CRC32Bytes(CRC32C(B("123456789"))), (std::array<std::uint8_t, 4>{0xE3, 0x06, 0x92, 0x83}));
}

// Every length and alignment, split anywhere, agrees with the bit-at-a-time definition on both
// the fast and the portable path.
TEST(CodecCRC32C, AgreesWithDefinitionAtAnySplit) {
  // The fixed seed gives the same bytes on every run, so a failure can be repeated.
  std::mt19937 rng(1);
  Bytes buf(300);
  for (auto& v : buf) v = static_cast<std::uint8_t>(rng());
  for (std::size_t off = 0; off < 9; ++off) {
    // Lengths 0 to 8 are each tried, then the step grows: 8, 10, 12, 14, 16, 19. With nine start
    // offsets this covers the 8-byte loop, its byte tail and unaligned starts.
    for (std::size_t len = 0; off + len <= buf.size(); len += 1 + len / 8) {
      const std::span<const std::uint8_t> s(buf.data() + off, len);
      const std::uint32_t want = Reference(s);
      ASSERT_EQ(CRC32C(s), want) << off << " " << len;
      ASSERT_EQ(UpdateCRC32CPortable(0, s), want);
      // A third of the length mostly falls off an 8-byte boundary: 10 bytes split into 3 and 7.
      // Below 3 bytes the first part is empty, which must leave the running value at 0.
      const std::size_t cut = len / 3;
      ASSERT_EQ(UpdateCRC32C(UpdateCRC32C(0, s.first(cut)), s.subspan(cut)), want);
      ASSERT_EQ(UpdateCRC32CPortable(UpdateCRC32CPortable(0, s.first(cut)), s.subspan(cut)), want);
    }
  }
}

}  // namespace
}  // namespace orvane::common::lib::codec

namespace orvane::common::lib::codec {
namespace {

// A source that hands out its bytes `step` at a time and then fails with `end`.
class Trickle : public Reader {
 public:
  Trickle(Bytes b, std::size_t step, errors::Error end = ErrEOF()) : b_(std::move(b)), step_(step), end_(end) {}
  IOResult Read(std::span<std::uint8_t> buf) override {
    if (pos_ == b_.size()) return {0, end_};
    // A piece is limited by the step, the room in buf and the bytes left. A step of 0 therefore
    // yields empty reads without an error for as long as bytes remain.
    const std::size_t k = std::min({step_, buf.size(), b_.size() - pos_});
    std::copy_n(b_.begin() + pos_, k, buf.begin());
    pos_ += k;
    return {k, errors::Error()};
  }

 private:
  Bytes b_;
  std::size_t step_, pos_ = 0;
  errors::Error end_;
};

class FailingWriter : public Writer {
 public:
  IOResult Write(std::span<const std::uint8_t>) override { return {0, errors::Errorf("disk full")}; }
};

TEST(CodecCRC32Tee, ReaderWithPrefixMatchesWriter) {
  // The literal is split because a hex escape takes in all hex digits that follow, and a, b and c
  // are such digits.
  const Bytes frame = B("\x06\x8b\x03" "abc");
  BufferWriter out;
  CRC32Writer w = NewCRC32Writer(out);
  for (std::size_t i = 0; i < frame.size(); i += 2) {
    auto [n, err] = w.Write(std::span(frame).subspan(i, std::min<std::size_t>(2, frame.size() - i)));
    ASSERT_TRUE(err.IsNil());
  }
  EXPECT_EQ(out.Bytes, frame);
  EXPECT_EQ(w.Sum(), CRC32Bytes(CRC32C(frame)));

  // The source starts at the second byte; the first goes in as the prefix, so both sums still
  // cover the same six bytes.
  Trickle src(Bytes(frame.begin() + 1, frame.end()), 1);  // delivers one byte per read
  CRC32Reader r = NewCRC32Reader(src, std::span(frame).first(1));
  Bytes head(2), body(3);
  EXPECT_EQ(r.Read(head).first, 2u);
  auto [n, err] = r.Read(body);
  EXPECT_EQ(n, 3u);
  EXPECT_TRUE(err.IsNil());
  EXPECT_EQ(r.Sum(), w.Sum());
  EXPECT_EQ(r.Sum32(), CRC32C(frame));
}

TEST(CodecCRC32Tee, ShortStreams) {
  {
    // Reads deliver 2 bytes, then 1, then the end, so 3 of the 4 wanted bytes arrive.
    Trickle src(B("abc"), 2);
    CRC32Reader r(src, {});
    Bytes buf(4);
    auto [n, err] = r.Read(buf);
    EXPECT_EQ(n, 3u);
    EXPECT_TRUE(errors::Is(err, ErrUnexpectedEOF));
    EXPECT_EQ(r.Sum32(), 0u);  // nothing added
  }
  {
    Trickle src({}, 2);
    CRC32Reader r(src, B("x"));
    Bytes buf(4);
    auto [n, err] = r.Read(buf);
    EXPECT_EQ(n, 0u);
    EXPECT_TRUE(errors::Is(err, ErrEOF));
    EXPECT_EQ(r.Sum32(), CRC32C(B("x")));
  }
  {
    // The stream's own error must come through unchanged, not turned into ErrUnexpectedEOF,
    // although some bytes were read.
    Trickle src(B("ab"), 1, errors::Errorf("connection reset"));
    CRC32Reader r(src, {});
    Bytes buf(4);
    auto [n, err] = r.Read(buf);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(err.Text(), "connection reset");
  }
  {
    // ReadFull has to give up on a source that keeps returning nothing, or the loop would not end.
    Trickle src(B("ab"), 0);  // never delivers, never fails
    Bytes buf(1);
    auto [n, err] = ReadFull(src, buf);
    EXPECT_EQ(n, 0u);
    EXPECT_TRUE(errors::Is(err, ErrNoProgress));
  }
}

TEST(CodecCRC32Tee, WriterSumsEvenWhenTheWriteFails) {
  FailingWriter sink;
  CRC32Writer w(sink);
  auto [n, err] = w.Write(B("123456789"));
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(err.Text(), "disk full");
  EXPECT_EQ(w.Sum32(), 0xE3069283u);
}

TEST(CodecCRC32Tee, BinaryRead) {
  Trickle src(Bytes{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07}, 1);
  CRC32Reader r(src, {});
  std::uint16_t be = 0, le = 0;
  ASSERT_TRUE(r.BinaryRead(std::endian::big, be).has_value());
  ASSERT_TRUE(r.BinaryRead(std::endian::little, le).has_value());
  EXPECT_EQ(be, 0x0102);
  EXPECT_EQ(le, 0x0403);
  std::array<std::uint8_t, 2> pair{};
  ASSERT_TRUE(r.BinaryRead(std::endian::big, pair).has_value());
  EXPECT_EQ(pair, (std::array<std::uint8_t, 2>{0x05, 0x06}));
  EXPECT_EQ(r.Sum32(), CRC32C(Bytes{1, 2, 3, 4, 5, 6}));
  std::uint32_t rest = 0;
  // Six of the seven bytes are used up, so one is left for a 4-byte value. The sum must stay at
  // the first six.
  auto res = r.BinaryRead(std::endian::big, rest);
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(errors::Is(res.error(), ErrUnexpectedEOF));
  EXPECT_EQ(r.Sum32(), CRC32C(Bytes{1, 2, 3, 4, 5, 6}));
}

}  // namespace
}  // namespace orvane::common::lib::codec
