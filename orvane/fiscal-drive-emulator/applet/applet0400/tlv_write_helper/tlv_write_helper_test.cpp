#include "orvane/fiscal-drive-emulator/applet/applet0400/tlv_write_helper/tlv_write_helper.h"

#include <gtest/gtest.h>

#include "orvane/common/lib/tlv/tlv.h"
#include "orvane/fiscal-drive-emulator/applet/applet0400/datetime/datetime.h"
#include "orvane/fiscal-drive-emulator/mem/mem.h"

namespace orvane::fiscal_drive_emulator::applet::applet0400::tlv_write_helper {
namespace {

using javacard::lang::Bytes;
using records::Receipt;
using records::XReport;
namespace common_tlv = ::orvane::common::lib::tlv;

const Bytes kTerminal{0x5A, 0x5A, 0, 0, 0, 0, 0, 0};

// A content writer over a 256-byte work array with limit 248, and the inner writer.
struct Answer {
  Bytes work0 = Bytes(256, 0);
  Bytes work1 = Bytes(256, 0);
  tlv::TLVWriterImpl w, inner;
  Answer() { w.Init(work0, 0, tlv::CONTENT_LIMIT); }
  Bytes Content() const { return Bytes(work0.begin(), work0.begin() + w.GetLength()); }
};

// The factory-fresh X-report: last operation 2025-03-05 09:00:52, current receipt -1, one X-report.
struct FreshXReport {
  Bytes slot = Bytes(192, 0);
  XReport x;
  FreshXReport() {
    x.Set_(slot, 0);
    datetime::Write(x, XReport::LAST_OPERATION_TIME, 2025, 3, 5, 9, 0, 52);
    bufferable::WriteShort(-1, x, XReport::CURRENT_RECEIPT_INDEX);
    bufferable::WriteShort(1, x, XReport::ALLOCATED_ZREPORT_COUNT);
  }
};

InfoSources FreshInfo(const Bytes& version, const Bytes& challenge) {
  InfoSources s;
  s.Version = version;
  s.TerminalID = kTerminal;
  s.SyncChallenge = challenge;
  s.Locked = true;
  s.Mode = 1;
  return s;
}

TEST(TlvWriteHelperInfo, FreshDriveTags) {
  const Bytes version{0x04, 0x01}, challenge(8, 0x11);
  Answer a;
  const Bytes tags{5, 7, 10};
  WriteInfo(a.w, tags, 0, 3, FreshInfo(version, challenge), a.inner, a.work1);
  EXPECT_EQ(a.Content(), (Bytes{0x05, 0x01, 0x00, 0x07, 0x01, 0x01, 0x0A, 0x01, 0x00}));

  Answer b;
  const Bytes more{1, 3, 3, 11, 2, 8, 9, 6, 0x55};
  WriteInfo(b.w, more, 0, static_cast<std::int16_t>(more.size()), FreshInfo(version, challenge), b.inner, b.work1);
  EXPECT_EQ(b.Content(), (Bytes{0x01, 0x02, 0x04, 0x01, 0x03, 0x08, 0x5A, 0x5A, 0, 0, 0, 0, 0, 0, 0x03, 0x08, 0x5A,
                                0x5A, 0, 0, 0, 0, 0, 0, 0x08, 0x01, 0xFF, 0x09, 0x01, 0xFF, 0x06, 0x02, 0x03, 0x00}));
}

TEST(TlvWriteHelperInfo, MemoryInfoIsConstructed) {
  mem::Reset(40000, 4096);
  mem::RAM().New(1000);
  const Bytes version{0x04, 0x01}, challenge(8, 0), cplc(42, 0xC0);
  InfoSources s = FreshInfo(version, challenge);
  s.CPLC = cplc;
  Answer a;
  const Bytes tags{0x80, 2};
  WriteInfo(a.w, tags, 0, 2, s, a.inner, a.work1);
  const Bytes contenta = a.Content();
  const auto tree = common_tlv::Decode(contenta);
  ASSERT_TRUE(tree.has_value());
  const auto* m = tree->Find(0x80);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(Bytes(m->Value.begin(), m->Value.end()),
            (Bytes{0x01, 0x02, 0x7F, 0xFF, 0x02, 0x02, 0x0C, 0x18, 0x03, 0x02, 0x0C, 0x18}));
  ASSERT_NE(tree->Find(2), nullptr);
  EXPECT_EQ(tree->Find(2)->Value.size(), 42u);
}

TEST(TlvWriteHelperFReport, FreshDrive) {
  FreshXReport f;
  filesystem::FileSystem fs;
  Answer a;
  const Bytes tags{1, 2, 3, 4, 0x80, 0x81, 0x82, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
  WriteFReport(a.w, tags, 0, static_cast<std::int16_t>(tags.size()), kTerminal, f.x, 0, fs, a.inner, a.work1);
  const Bytes contenta = a.Content();
  const auto tree = common_tlv::Decode(contenta);
  ASSERT_TRUE(tree.has_value());
  const auto value = [&](std::uint8_t tag) {
    const auto* e = tree->Find(tag);
    return e ? Bytes(e->Value.begin(), e->Value.end()) : Bytes{0xDE, 0xAD};
  };
  EXPECT_EQ(value(2), Bytes(8, 0));
  EXPECT_EQ(value(3), (Bytes{0x20, 0x25, 0x03, 0x05, 0x54, 0x09, 0x00, 0x52}));
  EXPECT_EQ(tree->Find(4), nullptr);  // no unacknowledged receipt
  EXPECT_EQ(value(5), (Bytes{0x00, 0x01}));
  EXPECT_EQ(value(7), (Bytes{0x00, 0x20}));
  EXPECT_EQ(value(8), (Bytes{0x01, 0x00}));
  EXPECT_EQ(value(9), (Bytes{0x00, 0x00}));
  EXPECT_EQ(value(11), (Bytes{0xFF, 0xFF}));
  EXPECT_EQ(value(12), (Bytes{0x00, 0x01}));
  EXPECT_EQ(value(13), (Bytes{0x00, 0x00}));
  Bytes pair{0x01, 0x08};
  pair.resize(10, 0);
  pair.push_back(0x02);
  pair.push_back(0x08);
  pair.resize(20, 0);
  EXPECT_EQ(value(0x81), pair);
  // The answer fits in one container: 1+8 +2+8 +2+8 + 3*(2+20) + 9 int16 elements + 3 count fields.
  EXPECT_LE(a.w.GetLength(), 248);
}

TEST(TlvWriteHelperZReport, TimesOnlyWhenSet) {
  FreshXReport f;
  Answer a;
  const Bytes tags{1, 2, 3, 4, 5, 6, 7, 8, 0x80};
  WriteZReportInfo(a.w, tags, 0, static_cast<std::int16_t>(tags.size()), kTerminal, f.x, a.inner, a.work1);
  const Bytes contenta = a.Content();
  auto tree = common_tlv::Decode(contenta);
  ASSERT_TRUE(tree.has_value());
  EXPECT_EQ(tree->Find(2), nullptr);
  EXPECT_EQ(tree->Find(3), nullptr);
  EXPECT_EQ(tree->Find(7), nullptr);
  ASSERT_NE(tree->Find(4), nullptr);
  EXPECT_EQ(tree->Find(4)->Value.size(), 2u);
  datetime::Write(f.x, XReport::OPEN_TIME, 2025, 3, 5, 10, 0, 0);
  Answer b;
  WriteZReportInfo(b.w, tags, 0, static_cast<std::int16_t>(tags.size()), kTerminal, f.x, b.inner, b.work1);
  const Bytes contentb = b.Content();
  tree = common_tlv::Decode(contentb);
  ASSERT_NE(tree->Find(2), nullptr);
  EXPECT_EQ(tree->Find(2)->Value[5], 0x10);
}

TEST(TlvWriteHelperReceipt, TagsOfTheRecordAndSkippedOnes) {
  Bytes area(160, 0);
  for (int i = 0; i < 154; i++) area[i] = static_cast<std::uint8_t>(i);
  Receipt r;
  r.Set_(area, 0);
  Answer a;
  const Bytes tags{1, 2, 3, 4, 0x0C, 11, 13, 14, 15, 5, 6, 10};
  WriteReceiptInfo(a.w, tags, 0, static_cast<std::int16_t>(tags.size()), kTerminal, r);
  const Bytes contenta = a.Content();
  const auto tree = common_tlv::Decode(contenta);
  ASSERT_TRUE(tree.has_value());
  const auto field = [&](Field f) { return Bytes(area.begin() + f.offset, area.begin() + f.offset + f.length); };
  EXPECT_EQ(tree->size(), 10u);  // 11 and 13 are not written
  const std::pair<std::uint8_t, Field> want[] = {
      {2, Receipt::RECEIPT_SEQ}, {3, Receipt::TIME},  {4, Receipt::FISCAL_SIGN}, {12, Receipt::CIPHER_KEY},
      {14, Receipt::EXTRA},      {15, Receipt::ITEMS_HASH}, {5, Receipt::TYPE}, {6, Receipt::OPERATION},
      {10, Receipt::ITEMS_COUNT}};
  for (const auto& [tag, f] : want) {
    ASSERT_NE(tree->Find(tag), nullptr) << int(tag);
    EXPECT_EQ(Bytes(tree->Find(tag)->Value.begin(), tree->Find(tag)->Value.end()), field(f)) << int(tag);
  }
}

TEST(TlvWriteHelperElements, ContentLimitOf248) {
  Bytes work(256, 0);
  tlv::TLVWriterImpl w;
  w.Init(work, 0, tlv::CONTENT_LIMIT);
  w.Reset(244, 244);
  EXPECT_TRUE(Write(w, 1, std::int16_t{7}));  // 244 + 4 = 248
  EXPECT_EQ(w.GetLength(), 248);
  w.Reset(245, 245);
  EXPECT_FALSE(Write(w, 1, std::int16_t{7}));
  EXPECT_EQ(w.GetLength(), 245);
  w.Reset(245, 245);
  EXPECT_TRUE(Write____(w, 1, 7));  // 245 + 3
  w.Reset(240, 240);
  const Bytes six(6, 1);
  EXPECT_TRUE(Write_(w, 2, six));  // 240 + 8
  w.Reset(241, 241);
  EXPECT_FALSE(Write_(w, 2, six));
  EXPECT_FALSE(Write_(w, 2, Bytes{}));  // nothing to write
  EXPECT_FALSE(Write___(w, 2, six, 0, 0));
  bufferable::BaseBufferable none(8);
  EXPECT_FALSE(Write__(w, 2, none, Field{0, 4}));
  EXPECT_EQ(w.GetLength(), 241);
}

TEST(TlvWriteHelperElements, InnerWriterLimitOf32) {
  Answer a;
  Bytes big(40, 0);
  bufferable::BaseBufferable v(40);
  v.Set_(big, 0);
  a.inner.Init(a.work1, 0, tlv::INNER_LIMIT);
  EXPECT_TRUE(a.inner.Write__(1, v, Field{0, 14}));   // 16
  EXPECT_TRUE(a.inner.Write__(2, v, Field{0, 14}));   // 32
  EXPECT_FALSE(a.inner.Write__(3, v, Field{0, 1}));   // past 32
  EXPECT_EQ(a.inner.GetLength(), 32);
}

}  // namespace
}  // namespace orvane::fiscal_drive_emulator::applet::applet0400::tlv_write_helper
