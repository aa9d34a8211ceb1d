/*
 * Checks the aligned byte dumps from two sides: the exact text of the header and block lines, and
 * the ways bytes and blocks get into a dump. The layout tests add blocks by hand and compare whole
 * lines, with blanks worked out from the title width of 32. The others go through the range
 * readers, a tee and the block-by-block reader, then look at what was recorded.
 */
#include "orvane/common/lib/codec/dump.h"
#include "orvane/common/lib/testenv/zone.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <random>
#include <sstream>

namespace orvane::common::lib::codec {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Splits at newlines and drops them, so the newline that ends a dump gives no extra empty entry: a
// header alone gives 2 lines, a dump with 20 blocks 22.
std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

TEST(CodecDump, ThreeBytesOneBlock) {
  DumpDesc d = NewDumpDesc("T", Bytes{0x01, 0x02, 0x03});
  d.Add(0, 1, "Tag", "1");
  // The title "T" takes 1 of the 32 columns and "offs.size" takes 9, which leaves 31 and 23
  // blanks.
  const std::string pad31(31, ' '), pad23(23, ' ');
  EXPECT_EQ(d.Dump(""), pad31 + "T: 010203 - size 3\n" +
                            pad23 + "offs.size: dump   - description\n" +
                            pad23 + "0000.0001: 01.... - Tag: 1\n");
  EXPECT_EQ(d.DumpHeader(">>"), ">>" + pad31 + "T: 010203 - size 3\n>>" + pad23 + "offs.size: dump   - description\n");
  EXPECT_EQ(d.Blocks().at(0).String(), "0000.0001 - Tag: 1");
}

TEST(CodecDump, TitleAlignment) {
  const auto lines = Lines(NewDumpDesc("0123456789", {}).DumpHeader(""));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], std::string(22, ' ') + "0123456789: " + " - size 0");
  EXPECT_EQ(lines[1], std::string(23, ' ') + "offs.size: dump     - description");
  // A title longer than the width stays whole and moves the column title along.
  const std::string long_title(40, 'X');
  const auto long_lines = Lines(NewDumpDesc(long_title, Bytes{0xAB}).Dump("  "));
  EXPECT_EQ(long_lines[0], "  " + long_title + ": ab - size 1");
  // The column title ends where the 40-character title ends, so 40 - 9 = 31 blanks follow the
  // indent.
  EXPECT_EQ(long_lines[1], "  " + std::string(31, ' ') + "offs.size: dump   - description");
}

TEST(CodecDump, ShortDumpsHeaderBlanks) {
  // "dump" is followed by |2N-4| blanks, at least one.
  const struct {
    std::size_t n;
    std::size_t blanks;
  } cases[] = {{0, 4}, {1, 2}, {2, 1}, {3, 2}, {10, 16}};
  // Two bytes are the turning point: |4 - 4| is 0 and is raised to 1. Below that the count grows
  // again, up to 4 for an empty dump.
  for (const auto& c : cases) {
    const auto lines = Lines(NewDumpDesc("", Bytes(c.n, 0x11)).DumpHeader(""));
    EXPECT_EQ(lines[1], std::string(23, ' ') + "offs.size: dump" + std::string(c.blanks, ' ') + " - description")
        << c.n;
  }
}

// The hex of every block line stands under the same bytes of the header's hex text.
TEST(CodecDump, BlocksAlignUnderTheHeaderHex) {
  std::mt19937 rng(3);
  Bytes b(40);
  for (auto& v : b) v = static_cast<std::uint8_t>(rng());
  for (const char* title : {"SHORT_RECEIPT_INFO", "X", "A_VERY_LONG_TITLE_OF_MORE_THAN_32_CHARS"}) {
    DumpDesc d = NewDumpDesc(title, b);
    for (int i = 0; i < 20; ++i) {
      const int begin = static_cast<int>(rng() % 40);
      // The size is 0 to 40 - begin, so a block may be empty but never ends past byte 40. A begin
      // of 39 leaves the sizes 0 and 1.
      d.Add(begin, begin + static_cast<int>(rng() % (41 - begin)), "k" + std::to_string(i), "v");
    }
    const auto lines = Lines(d.Dump("    "));
    ASSERT_EQ(lines.size(), 22u);
    // None of the titles holds ": ", so the first one found ends the title and the hex starts two
    // characters on. The third title has 39 characters and moves this column.
    const std::size_t col = lines[0].find(": ") + 2;
    EXPECT_EQ(lines[1].find(": "), col - 2);
    for (std::size_t i = 0; i < d.Blocks().size(); ++i) {
      const DumpBlock& blk = d.Blocks()[i];
      const std::string& line = lines[2 + i];
      EXPECT_EQ(line.find(": "), col - 2) << line;
      const std::string cells = line.substr(col, 80);
      for (int k = 0; k < 40; ++k) {
        const std::string cell = cells.substr(2 * k, 2);
        if (k >= blk.Begin && k < blk.End) {
          EXPECT_EQ(cell, lines[0].substr(col + 2 * k, 2)) << line;
        } else {
          EXPECT_EQ(cell, "..") << line;
        }
      }
      EXPECT_EQ(line.substr(col + 80), " - " + blk.Key + ": v");
    }
  }
}

TEST(CodecDump, RangeReaders) {
  Bytes b(64);
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i);
  b[0] = 0x01;
  b[1] = 0x02;
  b[2] = 0x43;  // BCD8 1234: units digit high
  b[3] = 0x21;
  DumpDesc d = NewDumpDesc("RECORD", b);

  auto s = d.ReadShort({0, 2}, "Count");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(*s, 258);
  // The lowest digits come first: 0x43 gives 4 units and 3 tens, 0x21 gives 2 hundreds and 1
  // thousand, so 4 + 30 + 200 + 1000 = 1234.
  auto n = d.ReadBCD8({2, 2}, "Sum");
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 1234u);
  auto one = d.ReadByte({1, 4}, "Type");  // the block covers the whole range
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(*one, 2);
  auto all = d.ReadBytes({0, 64}, "Hash", 8);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->data(), d.Bytes().data());  // a view, not a copy
  EXPECT_EQ(all->size(), 64u);
  // A limit of 0 gives an empty text without dots, and a limit equal to the size shows all bytes
  // without dots. Dots need a limit from 1 to size - 1.
  ASSERT_TRUE(d.ReadBytes({4, 3}, "Extra", 0).has_value());
  ASSERT_TRUE(d.ReadBytes({4, 3}, "Extra2", 3).has_value());
  ASSERT_TRUE(d.ReadBytes({4, 0}, "Empty", 8).has_value());

  const std::vector<std::pair<std::string, std::string>> want = {
      {"Count", "258"}, {"Sum", "1234"}, {"Type", "2"}, {"Hash", "0102432104050607..."},
      {"Extra", ""},    {"Extra2", "040506"}, {"Empty", ""}};
  ASSERT_EQ(d.Blocks().size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(d.Blocks()[i].Key, want[i].first);
    EXPECT_EQ(d.Blocks()[i].Value, want[i].second);
  }
  EXPECT_EQ(d.Blocks()[2].Begin, 1);
  EXPECT_EQ(d.Blocks()[2].End, 5);

  // Failures record nothing.
  auto past = d.ReadBytes({60, 5}, "Past", 8);
  ASSERT_FALSE(past.has_value());
  EXPECT_TRUE(errors::Is(past.error(), ErrEOF));
  EXPECT_FALSE(d.ReadBCD8({10, 2}, "BadDigits").has_value());  // 0a 0b
  EXPECT_FALSE(d.ReadBCD8({0, 9}, "TooLong").has_value());
  EXPECT_FALSE(d.ReadShort({0, 1}, "Narrow").has_value());
  EXPECT_FALSE(d.ReadByte({0, 0}, "Nothing").has_value());
  EXPECT_FALSE(d.ReadByte({-1, 1}, "Negative").has_value());
  EXPECT_FALSE(d.ReadBytes({1, -1}, "Negative", 1).has_value());
  EXPECT_EQ(d.Blocks().size(), want.size());
}

// Holds the zone for the length of one test, since the expected text is in local time and would
// shift with the machine's zone.
class CodecDumpTime : public testing::Test {
 protected:
  ::orvane::common::lib::testenv::PinnedZone zone_{"UTC0"};
};

TEST_F(CodecDumpTime, DescribedInLocalTime) {
  const Bytes b{0xFF, 0x20, 0x24, 0x01, 0x31, 0x54, 0x12, 0x05, 0x09};
  DumpDesc d = NewDumpDesc("T", b);
  auto t = d.ReadBCD8Time({1, 8}, "Time");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->time_since_epoch().count(), 1706702709);  // 2024-01-31 12:05:09 UTC
  ASSERT_EQ(d.Blocks().size(), 1u);
  EXPECT_EQ(d.Blocks()[0].Value, "2024-01-31 12:05:09");
  EXPECT_EQ(d.Blocks()[0].Begin, 1);
  EXPECT_EQ(d.Blocks()[0].End, 9);
}

TEST(CodecDumpTee, ReadAndWriteRecordTheBytes) {
  const Bytes src{1, 2, 3, 4, 5};
  BytesReader r(src);
  DumpDesc in = NewDumpDescReader("IN", Bytes{0x06}, r);
  Bytes buf(3);
  EXPECT_EQ(in.Read(buf).first, 3u);
  // Only 2 bytes are left for a buffer of 3. The dump must grow by the count delivered, not by the
  // size of the buffer.
  auto [n, err] = in.Read(buf);
  EXPECT_EQ(n, 2u);
  EXPECT_TRUE(err.IsNil());
  EXPECT_TRUE(errors::Is(in.Read(buf).second, ErrEOF));
  EXPECT_EQ(in.Bytes(), (Bytes{6, 1, 2, 3, 4, 5}));

  BufferWriter out;
  DumpDesc wr = NewDumpDescWriter("OUT", {}, out);
  EXPECT_EQ(wr.Write(Bytes{7, 8}).first, 2u);
  EXPECT_EQ(out.Bytes, (Bytes{7, 8}));
  EXPECT_EQ(wr.Bytes(), (Bytes{7, 8}));

  // A dump without a writer keeps the bytes and reports them written.
  DumpDesc sink = NewDumpDesc("SINK", {});
  EXPECT_EQ(sink.Write(Bytes{9}).first, 1u);
  EXPECT_EQ(sink.Bytes(), (Bytes{9}));
  EXPECT_TRUE(errors::Is(sink.Read(buf).second, ErrEOF));
}

TEST(CodecDumpBytesReader, BlockByBlock) {
  const Bytes b{0xA0, 0x01, 0x02, 0x03, 0x04};
  DumpDescBytesReader r = NewDumpDescBytesReader("REC", b);
  ASSERT_TRUE(r.ReadBlock2(1, "Tag", "A0").has_value());
  const auto hex = [](std::span<const std::uint8_t> v) -> errors::Result<std::string> {
    return format::Sprintf("%x", v);
  };
  ASSERT_TRUE(r.ReadBlock(2, "Body", hex).has_value());
  // The failure comes after byte 3 was handed over for description, so it shows that the offset
  // stays at 3 even when the read itself worked.
  auto bad = r.ReadBlock(1, "Bad", [](std::span<const std::uint8_t>) -> errors::Result<std::string> {
    return errors::Errorf("cannot describe");
  });
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "cannot describe");
  EXPECT_EQ(r.Offset(), 3);
  // Only bytes 3 and 4 remain, so asking for 5 is an unexpected end. It takes neither of them,
  // which lets the two reads of one byte below succeed before the plain end is reached.
  auto shortread = r.ReadBlock(5, "Rest", hex);
  ASSERT_FALSE(shortread.has_value());
  EXPECT_TRUE(errors::Is(shortread.error(), ErrUnexpectedEOF));
  ASSERT_TRUE(r.ReadBlock(1, "Last", hex).has_value());
  ASSERT_TRUE(r.ReadBlock2(1, "Final", "").has_value());
  auto end = r.ReadBlock(1, "End", hex);
  ASSERT_FALSE(end.has_value());
  EXPECT_TRUE(errors::Is(end.error(), ErrEOF));

  ASSERT_EQ(r.Blocks().size(), 4u);
  EXPECT_EQ(r.Blocks()[1].String(), "0001.0003 - Body: 0102");
  // The failed block left the reader where it was: "Last" reads byte 3 again.
  EXPECT_EQ(r.Blocks()[2].String(), "0003.0004 - Last: 03");
  const auto lines = Lines(r.Dump(""));
  // Entry 3 is the second block, after two header lines. The row prints begin and size, 0001.0002,
  // where String prints begin and end, 0001.0003.
  EXPECT_EQ(lines[3], std::string(23, ' ') + "0001.0002: ..0102.... - Body: 0102");
}

}  // namespace
}  // namespace orvane::common::lib::codec
