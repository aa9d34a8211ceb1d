/*
 * Builds sealed Z-report records field by field and checks how the decrypter reads them. ZReport
 * holds the values; Plain and Open lay out the part to encipher and the part left readable, and
 * Record has an OlderDrive seal both into one record. The tests hand that record to
 * NewZReportInfoDecrypter, which reads the header without a key, and then call DecryptVerify with
 * the same drive's key and verifier. One test follows a good record through to its texts and
 * dumps; the other edits fields to reach the header's errors and absent times.
 */
#include "orvane/common/lib/applet/applet0300/zreport_info.h"

#include <gtest/gtest.h>

#include <functional>

#include "orvane/common/lib/bcd/packed_time.h"
#include "orvane/common/lib/decoder/decoder0300/answer_builder_test.h"
#include "orvane/common/lib/receipt/timetext/timetext.h"

namespace orvane::common::lib::applet::applet0300 {
namespace {

namespace dtest = ::orvane::common::lib::decoder::decoder0300::testing;
namespace timetext = ::orvane::common::lib::receipt::timetext;
using dtest::Bytes;
using dtest::Packed;

// The fields of a Z-report info record, as the older applet seals them.
struct ZReport {
  Bytes Lead = Bytes(8, 0xA5);  // deciphered bytes 0..7, not read
  // The eight totals all differ, so two of them swapped in decoding would fail the comparison.
  std::uint64_t SaleCount = 5, SaleCash = 1000, SaleCard = 2500, SaleVAT = 120;
  std::uint64_t RefundCount = 1, RefundCash = 30, RefundCard = 0, RefundVAT = 4;
  // Packed decimal: 20 24 01 30 is the date and the last three bytes are 08:00:00. The fifth byte
  // does not appear in the printed time.
  Bytes OpenTime = {0x20, 0x24, 0x01, 0x30, 0x54, 0x08, 0x00, 0x00};
  std::uint64_t FirstSeq = 40, LastSeq = 44;
  Bytes CloseTime = {0x20, 0x24, 0x01, 0x31, 0x54, 0x20, 0x30, 0x59};
  std::uint64_t Count = 6, Number = 17;
  std::uint8_t Type = 3;
  Bytes Version = {0x03, 0x21};
  // Two ASCII letters, then six packed decimal bytes; together they print as AB123456789012.
  Bytes TerminalID = {'A', 'B', 0x12, 0x34, 0x56, 0x78, 0x90, 0x12};

  // Gives 48 bytes: 8 of Lead, two counts of 2 bytes and six amounts of 6. The order of the pairs
  // is the record's layout, so it must not change.
  Bytes Plain() const {
    Bytes p = Lead;
    const std::pair<std::uint64_t, std::size_t> totals[] = {{SaleCount, 2},   {SaleCash, 6},   {SaleCard, 6},
                                                             {SaleVAT, 6},     {RefundCount, 2}, {RefundCash, 6},
                                                             {RefundCard, 6},  {RefundVAT, 6}};
    for (auto [v, n] : totals) {
      const Bytes b = Packed(v, n);
      p.insert(p.end(), b.begin(), b.end());
    }
    return p;
  }
  // Gives 47 bytes: four fields of 8, Count and Number of 2 each, one for Type, 2 for Version and
  // 8 for TerminalID. Type goes in as a raw byte, the numbers through Packed.
  Bytes Open() const {
    Bytes o = OpenTime;
    for (const Bytes& part : {Packed(FirstSeq, 8), Packed(LastSeq, 8), CloseTime, Packed(Count, 2),
                              Packed(Number, 2), Bytes{Type}, Version, TerminalID}) {
      o.insert(o.end(), part.begin(), part.end());
    }
    return o;
  }
  // The record is the 48 enciphered bytes, the 47 open bytes and the signature, which fills the
  // remaining 64 of 159. Seal gets both parts, so the open bytes appended here must be the same
  // ones it was given.
  Bytes Record(dtest::OlderDrive& drive) const {
    const Bytes open = Open();
    const auto sealed = drive.Seal(Plain(), open);
    Bytes r = sealed.Encrypted;
    r.insert(r.end(), open.begin(), open.end());
    r.insert(r.end(), sealed.Signature.begin(), sealed.Signature.end());
    return r;
  }
};

TEST(Applet0300ZReportInfo, BuiltRecordDecryptsAndVerifies) {
  dtest::OlderDrive drive(0);
  const ZReport z;
  const Bytes rec = z.Record(drive);
  ASSERT_EQ(rec.size(), kRecordSize);
  auto dec = NewZReportInfoDecrypter(rec);
  ASSERT_TRUE(dec.has_value()) << errors::Detailed(dec.error());
  // The text lists the fields in the reverse of their order in the record: TerminalID comes last
  // in Open and first here.
  const std::string header_text =
      "TerminalID          :AB123456789012\n"
      "Version             :0321\n"
      "Type                :3\n"
      "Number              :17\n"
      "Count               :6\n"
      "CloseTime           :2024-01-31 20:30:59\n"
      "LastReceiptSeq      :44\n"
      "FirstReceiptSeq     :40\n"
      "OpenTime            :2024-01-30 08:00:00\n";
  EXPECT_EQ(dec->ZReportInfoHeader().String(), header_text);
  EXPECT_EQ(dec->String(), header_text + format::Sprintf("%-20s:%x\n", "Signature", dec->GetSignature()));
  // The raw form keeps all eight bytes, including the fifth, 54, which the formatted time leaves
  // out.
  EXPECT_EQ(dec->ZReportInfoHeader().CloseTimeRaw(), "2024013154203059");

  auto info = dec->DecryptVerify(drive.AesKey(), drive.Verifier());
  ASSERT_TRUE(info.has_value()) << errors::Detailed(info.error());
  const ZReportInfoHeader& h = dec->ZReportInfoHeader();
  // The header was read before any key was given, so each of its fields must agree with the info
  // obtained by decryption.
  EXPECT_EQ(h.TerminalID(), info->TerminalID());
  EXPECT_EQ(h.Version(), info->Version());
  EXPECT_EQ(h.Type(), info->Type());
  EXPECT_EQ(h.Number(), info->Number());
  EXPECT_EQ(h.Count(), info->Count());
  EXPECT_EQ(h.CloseTime(), info->CloseTime());
  EXPECT_EQ(h.OpenTime(), info->OpenTime());
  EXPECT_EQ(h.FirstReceiptSeq(), info->FirstReceiptSeq());
  EXPECT_EQ(h.LastReceiptSeq(), info->LastReceiptSeq());
  const std::pair<bcd::BCD8, std::uint64_t> totals[] = {
      {info->TotalSaleCount(), 5},   {info->TotalSaleCash(), 1000},  {info->TotalSaleCard(), 2500},
      {info->TotalSaleVAT(), 120},   {info->TotalRefundCount(), 1}, {info->TotalRefundCash(), 30},
      {info->TotalRefundCard(), 0},  {info->TotalRefundVAT(), 4}};
  for (auto [got, want] : totals) EXPECT_EQ(got.ToLong(), want);
  // The totals follow the header text, again in reverse, from the last one in Plain back to
  // SaleCount.
  EXPECT_EQ(info->String(), header_text +
                                "TotalRefundVAT      :4\nTotalRefundCard     :0\nTotalRefundCash     :30\n"
                                "TotalRefundCount    :1\nTotalSaleVAT        :120\nTotalSaleCard       :2500\n"
                                "TotalSaleCash       :1000\nTotalSaleCount      :5\n");
  const std::string dump = info->Dump("");
  EXPECT_LT(dump.find("ZREPORT_INFO_HEADER: "), dump.find("ZREPORT_INFO_BODY: "));
  EXPECT_NE(dump.find(" - CloseTime: " + timetext::Long(*h.CloseTime()) + "\n"), std::string::npos) << dump;
  EXPECT_LT(dump.find(" - TotalRefundVAT: 4\n"), dump.find(" - TotalSaleCount: 5\n"));
  const std::string ddump = dec->Dump("");
  EXPECT_LT(ddump.find(" - Signature: \n"), ddump.find(" - ZReportInfoHeader: \n"));
  EXPECT_LT(ddump.find(" - ZReportInfoHeader: \n"), ddump.find("ZREPORT_INFO_HEADER: "));

  // A key of the right length but wrong value yields wrong plain bytes, so the failure shows up as
  // a bad signature. A 15-byte key is refused for its size instead.
  auto wrong = dec->DecryptVerify(Bytes(16, 0x5a), drive.Verifier());
  ASSERT_FALSE(wrong.has_value());
  EXPECT_TRUE(wrong.error().Text().starts_with(format::Sprintf("signature %x of message ", dec->GetSignature())));
  EXPECT_TRUE(wrong.error().Text().ends_with(" is not valid"));
  auto short_key = dec->DecryptVerify(Bytes(15, 1), drive.Verifier());
  ASSERT_FALSE(short_key.has_value());
  EXPECT_EQ(short_key.error().Text(), "invalid aes key size 15");

  // The leading 8 deciphered bytes count only through the signature.
  ZReport other = z;
  // The changed record gets its own signature and so still verifies; equal texts then show that
  // these bytes reach no field.
  other.Lead.assign(8, 0x00);
  auto odec = NewZReportInfoDecrypter(other.Record(drive));
  ASSERT_TRUE(odec.has_value());
  auto oinfo = odec->DecryptVerify(drive.AesKey(), drive.Verifier());
  ASSERT_TRUE(oinfo.has_value());
  EXPECT_EQ(oinfo->String(), info->String());
}

TEST(Applet0300ZReportInfo, HeaderChecks) {
  struct Case {
    const char* name;
    std::function<void(ZReport&)> edit;
    std::string want;  // error text; empty for success
    // An absent time is not an error: the record still decodes, and the time has no value.
    bool close_absent = false;
    bool open_absent = false;
    // Left empty, the raw close time is not compared.
    std::string close_raw = "";
  };
  // The "version before type" row breaks both fields and expects the version error, which fixes
  // the order of the checks. In the terminal id row the second letter becomes '1' (0x31), hence
  // 4131 at the start of the value.
  const Case cases[] = {
      {"close time zero", [](ZReport& z) { z.CloseTime.assign(8, 0); }, "", true, false, "0000000000000000"},
      {"open time zero", [](ZReport& z) { z.OpenTime.assign(8, 0); }, "", false, true, "2024013154203059"},
      {"both times unreadable",
       [](ZReport& z) {
         z.OpenTime.assign(8, 0xff);
         // These bytes form no date, yet the raw form must return them digit for digit.
         z.CloseTime = {0x20, 0x2a, 0xff, 0x0b, 0x54, 0x99, 0xc0, 0x01};
       },
       "", true, true, "202aff0b5499c001"},
      {"type 2", [](ZReport& z) { z.Type = 2; }, "unsupported z-report type 2, expected 3"},
      {"version 0400", [](ZReport& z) { z.Version = {0x04, 0x00}; }, "unsupported info version 400"},
      {"version before type", [](ZReport& z) { z.Version = {0x02, 0x00}; z.Type = 1; },
       "unsupported info version 200"},
      {"bad terminal id", [](ZReport& z) { z.TerminalID[1] = '1'; }, "bad terminal id value 4131123456789012"},
  };
  dtest::OlderDrive drive(0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from fresh defaults, so an edit cannot leak into the next one.
    ZReport z;
    c.edit(z);
    auto dec = NewZReportInfoDecrypter(z.Record(drive));
    if (!c.want.empty()) {
      ASSERT_FALSE(dec.has_value());
      EXPECT_EQ(dec.error().Text(), c.want);
      continue;
    }
    ASSERT_TRUE(dec.has_value()) << errors::Detailed(dec.error());
    const ZReportInfoHeader& h = dec->ZReportInfoHeader();
    EXPECT_EQ(!h.CloseTime().has_value(), c.close_absent);
    EXPECT_EQ(!h.OpenTime().has_value(), c.open_absent);
    if (!c.close_raw.empty()) {
      EXPECT_EQ(h.CloseTimeRaw(), c.close_raw);
    }
    const std::string text = h.String(), dump = h.Dump("");
    // Comparing "was found" with the flag tests both ways: nil must appear for an absent time and
    // must not appear for a present one.
    EXPECT_EQ(text.find("CloseTime           :nil\n") != std::string::npos, c.close_absent) << text;
    EXPECT_EQ(text.find("OpenTime            :nil\n") != std::string::npos, c.open_absent) << text;
    EXPECT_EQ(dump.find(" - CloseTime: <nil>\n") != std::string::npos, c.close_absent) << dump;
    EXPECT_EQ(dump.find(" - OpenTime: <nil>\n") != std::string::npos, c.open_absent) << dump;
    // The decoded info carries the same absent times.
    auto info = dec->DecryptVerify(drive.AesKey(), drive.Verifier());
    ASSERT_TRUE(info.has_value()) << errors::Detailed(info.error());
    EXPECT_EQ(info->CloseTime(), h.CloseTime());
    EXPECT_EQ(info->OpenTime(), h.OpenTime());
  }

  // A non-decimal nibble in a packed number.
  Bytes rec = ZReport{}.Record(drive);
  // Offset 64 is 16 bytes past the 48 enciphered ones. OpenTime and FirstSeq take those 16, so
  // this is the first byte of LastSeq, which the error reports as position 0.
  rec[8 + 56] = 0x0c;
  auto bad = NewZReportInfoDecrypter(rec);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "not a bcd digit at 0: 0c");

  // The bad digit is still in place, so getting the size error shows that the length is checked
  // before any field.
  rec.push_back(0);
  auto long_rec = NewZReportInfoDecrypter(rec);
  ASSERT_FALSE(long_rec.has_value());
  EXPECT_EQ(long_rec.error().Text(), "bad z-report data size 160, it should be 159");
  // The expected 87 bytes are the 40 bytes of totals plus the 47 open bytes, without Lead and
  // signature.
  auto short_header = NewZReportInfoHeader(Bytes(86));
  ASSERT_FALSE(short_header.has_value());
  EXPECT_EQ(short_header.error().Text(), "bad z-report info size 86, it should be 87");
}

}  // namespace
}  // namespace orvane::common::lib::applet::applet0300
