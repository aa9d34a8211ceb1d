/*
 * Tests the dump format through in-memory streams: the exact text that Line writes, the lines that
 * Read accepts, skips or refuses with their messages, and the gaps that Check reports. Most inputs
 * are built with Line and then cut or altered, so a row differs from a valid line only where its
 * rule needs it. ReadText carries each text through a File into Read.
 */
#include "quorvel/cmd/devtool/dump_fiscal_drive/dumpfile.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <string>

namespace quorvel::cmd::devtool::dump_fiscal_drive {
namespace {

// Owns a memory stream holding the text and closes it on destruction, so f is valid only while the
// File lives. The extra byte leaves room for the null byte the stream puts after the text, and the
// rewind flushes the write and moves back to the start for reading.
struct File {
  explicit File(const std::string& text) : f(::fmemopen(nullptr, text.size() + 1, "w+")) {
    std::fwrite(text.data(), 1, text.size(), f);
    std::rewind(f);
  }
  ~File() { std::fclose(f); }
  std::FILE* f;
};

errors::Result<Dump> ReadText(const std::string& text) {
  if (text.empty()) return Dump{};
  File file(text);
  return Read(file.f);
}

std::string Hex(const Bytes& b) {
  std::string s;
  // Two hex digits and the terminating null.
  char buf[3];
  for (auto c : b) {
    std::snprintf(buf, sizeof buf, "%02x", c);
    s += buf;
  }
  return s;
}

TEST(DumpFiscalDriveFile, LineIsKindIndexValueAndZlibCRC) {
  const Bytes v = {0xde, 0xad, 0xbe, 0xef, 0x00, 0x01};
  char crc[16];
  std::snprintf(crc, sizeof crc, "%08lx", ::crc32(::crc32(0, Z_NULL, 0), v.data(), static_cast<uInt>(v.size())));
  EXPECT_EQ(Line(kXReport, 0x1a, v), "01:001a:deadbeef0001:" + std::string(crc) + "\n");
  // No bytes print as nothing between the colons, and the CRC of no bytes is 0.
  EXPECT_EQ(Line(kReceipt, 0x400, {}), "02:0400::00000000\n");
  // 0xCBF43926 is the well-known CRC-32 check value for the text "123456789", so this holds
  // independently of the zlib call above.
  EXPECT_EQ(CRC32(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("123456789"), 9)), 0xCBF43926u);
  EXPECT_EQ(Pad(Bytes(20, 1)).size(), 32u);
  EXPECT_EQ(Pad(Bytes(32, 1)).size(), 32u);
  EXPECT_EQ(Pad({}).size(), 0u);
  // Index 20 is the first byte after the original data, which must be a zero and not another 1.
  EXPECT_EQ(Pad(Bytes(20, 1))[20], 0);
}

TEST(DumpFiscalDriveFile, ReaderRules) {
  const Bytes a = {0x01, 0x02, 0x03}, b = {0xAA, 0xBB};
  const std::string la = Line(kXReport, 0, a), lb = Line(kXReport, 0, b);
  std::string upper = Line(kReceipt, 0x1f, b);
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // 241 bytes is one above kMaxValue and 240 is the limit itself, so the pair pins both sides of
  // the bound.
  const std::string longValue = Line(kReceipt, 0, Bytes(241, 7));
  const std::string maxValue = Line(kReceipt, 0, Bytes(240, 7));

  struct Case {
    const char* name;
    std::string text;
    std::string error;  // "" when read
  };
  // The cuts rely on the fixed layout of la: substr(8) drops "01:0000:" and keeps value and CRC,
  // the last 10 characters are the colon, eight CRC digits and line feed, and dropping the last 9
  // keeps the colon. The mismatch row starts with an empty line to show that skipped lines are
  // numbered too. Rows refused for kind, index or value never reach the CRC test, so their CRC
  // need not match.
  const Case cases[] = {
      {"written lines", la + Line(kFReport, 3, b), ""},
      {"upper case", upper, ""},
      {"index 0400 accepted", Line(kReceipt, 0x400, a), ""},
      {"index 0401 refused", "02:0401:" + Hex(a) + la.substr(la.size() - 10), "invalid addr value in line 1: 1025"},
      {"index beyond 16 bits", "02:10000:aa:00000000\n", "bad addr value in line 1: parsing \"10000\": value out of range"},
      {"kind above 2", "03:0000:" + la.substr(8), "bad dump type in line 1: 3"},
      {"kind beyond 8 bits", "100:0000:" + la.substr(8), "bad line 1: parsing \"100\": value out of range"},
      {"odd value", "00:0000:abc:00000000\n", "bad dump value in line 1: odd length hex string"},
      {"crc beyond 32 bits", "00:0000:ab:100000000\n", "bad crc value in line 1: parsing \"100000000\": value out of range"},
      {"crc mismatch", "\n" + la.substr(0, la.size() - 9) + "00000001\n", "invalid crc value in line 2: 1"},
      {"too long value", longValue, "too long dump value in line 1: 241 bytes, at most 240 fit in one write"},
      {"longest value", maxValue, ""},
      {"other lines passed over", "\nhello world\n01:0000:" + la.substr(8) + "01 02 03 04 05\n", ""},
  };
  for (const auto& c : cases) {
    auto d = ReadText(c.text);
    if (c.error.empty()) {
      // The streamed message is evaluated only on failure, so error() is not called on a
      // successful read.
      EXPECT_TRUE(d.has_value()) << c.name << ": " << d.error()->Error();
    } else {
      ASSERT_FALSE(d.has_value()) << c.name;
      EXPECT_EQ(d.error()->Error(), c.error) << c.name;
    }
  }

  // Index 5 comes before index 1 for the F-report, so Highest has to stay at 5 rather than follow
  // the last line. Receipt block 2 stands alone, which makes index 0 the first gap.
  auto d = ReadText(la + lb + Line(kReceipt, 2, a) + Line(kFReport, 5, b) + Line(kFReport, 1, a));
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->Blocks[kXReport].at(0), b) << "a later line for the same kind and index wins";
  EXPECT_EQ(d->Highest[kReceipt], 2);
  EXPECT_EQ(d->Highest[kFReport], 5);
  EXPECT_EQ(d->Highest[kXReport], 0);
  auto gap = Check(*d);
  ASSERT_FALSE(gap.has_value());
  EXPECT_EQ(gap.error()->Error(), "missing line 02:0000:...");

  // A line with an empty value holds three runs only: passed over, then reported missing.
  auto holes = ReadText(Line(kXReport, 0, a) + Line(kXReport, 1, {}) + Line(kXReport, 2, a));
  ASSERT_TRUE(holes.has_value());
  EXPECT_EQ(Check(*holes).error()->Error(), "missing line 01:0001:...");
  // Blocks 0 and 1 leave nothing missing below the highest index.
  EXPECT_TRUE(Check(*ReadText(Line(kXReport, 0, a) + Line(kXReport, 1, b))).has_value());
}

TEST(DumpFiscalDriveFile, OverlongLineIsAReadError) {
  // The value alone fills kMaxLine, so the eight characters before it push the line over the limit
  // before any field is parsed.
  auto d = ReadText("01:0000:" + std::string(kMaxLine, 'a') + ":00000000\n");
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error()->Error().rfind("error reading file: ", 0), 0u) << d.error()->Error();
}

}  // namespace
}  // namespace quorvel::cmd::devtool::dump_fiscal_drive
