/*
 * Takes receipts from a filled record to the final JSON text for the rows of the version table,
 * and checks the cuts, omissions and sums on the way. `Rich` supplies one record with all optional
 * parts set, and the expected texts come from stored files or are read back from the parsed JSON.
 * Conversion shortens fields in the receipt it is given, so a test that converts again starts from
 * a new record. Tests that compare times hold a `PinnedZone`, as the texts depend on the process's
 * zone.
 */
#include "orvane/full-receipt/document/convert.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>

#include "orvane/common/lib/testenv/paths.h"
#include "orvane/common/lib/receipt/older/body_writer_test.h"
#include "orvane/common/lib/receipt/older/receipt_codec.h"

namespace orvane::full_receipt::document {
namespace {

using namespace std::chrono;
using nlohmann::ordered_json;

// The process's zone pinned to UTC+5 while in scope: the documents show local wall clocks.
class PinnedZone {
 public:
  // POSIX writes the offset with the opposite sign, so "UZT-5" lies five hours east of UTC. The
  // old value is copied into a string because `setenv` may invalidate the pointer from `getenv`.
  PinnedZone() {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    setenv("TZ", "UZT-5", 1);
    tzset();
  }
  // An unset variable is removed again rather than left empty; `tzset` makes the C library take up
  // the restored value.
  ~PinnedZone() {
    if (saved_) setenv("TZ", saved_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

// The result is dereferenced unchecked, so the text must be a valid terminal ID.
codec::TerminalID TID(std::string_view text) { return *codec::NewTerminalIDFromString(text); }

// A receipt using every member some version has; each format's body carries its own part.
older::Receipt Rich() {
  older::Receipt r;
  r.ReceivedCash = 20000;
  r.ReceivedCard = 10350;
  r.Time = sys_days{2024y / 1 / 31} + 4h + 4min + 5s;  // 09:04:05 at UTC+5
  r.OverwriteTotalVAT = 3000;  // not the items' sum: TotalVAT ignores it
  // Eight bytes of fiscal sign, two more than the document keeps; 13:00 UTC shows as 18:00 in the
  // pinned zone.
  r.RefundInfo = older::RefundInfo{TID("UZ191211501001"), 0, sys_days{2023y / 12 / 30} + 13h,
                                   {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}};
  r.Location = older::Location{69.240562, 41.311081};

  older::ReceiptItem a;
  a.Name = "Non <issiq> & yumshoq";
  a.Barcode = "4780000000001";
  // The literal is split because a hex escape takes in all hex digits that follow: unsplit, the
  // "e" of "end" would become part of \xa8.
  a.Label = "label\xe2\x80\xa8" "end";  // U+2028 inside
  a.SPIC = "10101001001000000";
  a.Units = 1500;
  a.PackageCode = "1234567";
  // Zero is set on purpose: it must stay apart from the second item's missing owner type, which is
  // written as 99.
  a.OwnerType = 0;
  a.Price = 30000;
  a.VATPercent = 12;
  a.VAT = 3214;
  a.Amount = 1500;
  a.Discount = 100;
  a.Other = 50;
  // The TIN has 12 digits, so the cut to 9 is visible; the PINFL has exactly 14 and passes whole.
  a.CommissionInfo = older::CommissionInfo{"123456789012", "12345678901234"};
  a.CommissionTIN = "123456789012";

  older::ReceiptItem b;  // no commission agent, owner type or package code
  b.Name = "Suv";
  b.Units = 1000;
  b.Price = 500;
  b.VATPercent = 12;
  // Together with the first item's 3214 this makes a TotalVAT of 3268, against the 3000 set in
  // OverwriteTotalVAT.
  b.VAT = 54;
  b.Amount = 1000;
  r.Items = {a, b};

  older::ExtraInfo x;
  x.TIN = "987654321";
  x.PINFL = "30101855550012";
  x.CarNumber = "01A7777\xd0\x96";  // 9 bytes: the cut to 8 drops the two-byte letter
  x.PhoneNumber = "998901234567";
  x.QRPaymentID = "0123456789abcdef0123456789abcdef01234567";  // 40 bytes
  x.QRPaymentProvider = 3;
  x.CashedOutFromCard = 150000;
  x.PPTID = "PPT-0001";
  x.CardType = 2;
  x.CardNumber = "8600123412341234";
  x.Other = "izoh \xff";  // a malformed byte already in the body
  r.ExtraInfo = x;
  return r;
}

// A file that cannot be opened gives an empty string, so the comparison fails and prints the
// produced text.
std::string Golden(int fileVersion) {
  std::ifstream f(std::string(ORV_SOURCE_DIR) + "/orvane/full-receipt/document/testdata/receipt" +
                  std::to_string(fileVersion) + ".json");
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The whole road of a body of each version: decode, tag check, validation, conversion, text;
// compared byte for byte. (Version 1's CommissionTIN goes through whole: nothing cuts it.)
TEST(FullReceiptDocumentConvert, GoldenDocuments) {
  PinnedZone zone;
  const std::optional<bus::SenderInfo> sender = bus::SenderInfo{"pos <1>", "", "2.0"};
  const std::optional<codec::TCPAddr> client = codec::ConverTCPAddr("10.1.2.3:4567");
  for (const Row& row : Versions()) {
    SCOPED_TRACE(row.FileVersion);
    // The body is written in the row's own format, so parts that this version lacks never reach
    // the decoder.
    const std::vector<std::uint8_t> body = older::testing::BodyWriter(row.Format()).Body(Rich());
    auto decoded = older::DecodeReceipt(row.Format(), body);
    ASSERT_TRUE(decoded.has_value()) << errors::Detailed(decoded.error());
    bus::ProcessFileRequest req;
    const errors::Error tags = validateReceiptTLV(row, decoded->TVS, "golden", req);
    ASSERT_TRUE(tags.IsNil()) << errors::Detailed(tags);
    // `Validate` returns the list of complaints; it has to be empty before the conversion, which
    // expects a validated receipt.
    ASSERT_TRUE(decoded->Receipt.Validate(row.Format()).empty());

    // `sale` is false here, so these documents show IsRefund 1.
    const JsonReceiptInfo doc =
        convertJsonReceipt(row, sender, 6, 0x03A1, client, decoded->Receipt, 0, TID("UZ191211501001"),
                           bcd::NewBCD8fromLong(1234), "0123456789ABCDEF0123456789ABCDEF", false);
    // `row` refers to an element of the table itself, so the pointer difference is its index, and
    // the variant must hold the alternative with that index.
    EXPECT_EQ(doc.index(), static_cast<std::size_t>(&row - Versions().data()));
    auto text = MarshalIndent(doc);
    ASSERT_TRUE(text.has_value()) << errors::Detailed(text.error());
    EXPECT_EQ(*text, Golden(row.FileVersion)) << *text;
    EXPECT_EQ(ordered_json::parse(*text)["Version"], row.Version);
  }
}

// One record converted in every version, each difference read back from the parsed text.
TEST(FullReceiptDocumentConvert, VersionDifferences) {
  PinnedZone zone;
  // One line per file version: the document's Version text and which optional members its shape
  // has.
  struct Want {
    int file;
    std::string version;
    bool commissionObject, packageCode, qr, cashedOut, ownerType, card;
  };
  const Want wants[] = {
      {1, "3", false, false, false, false, false, false}, {5, "4", true, false, false, false, false, false},
      {6, "5", true, true, false, false, false, false},   {7, "6", true, true, true, false, false, false},
      {8, "7", true, true, true, true, false, false},     {9, "8", true, true, true, true, true, false},
      {10, "10", true, true, true, true, true, true},
  };
  for (const Want& w : wants) {
    SCOPED_TRACE(w.file);
    const Row& row = *RowOf(w.file);
    // Made anew for each version: the conversion cuts the TIN and the fiscal sign in place, and a
    // reused record would arrive already shortened.
    older::Receipt r = Rich();
    // The checks read the parsed text, not the record, because an omitted member can only be seen
    // as a missing key.
    const ordered_json j = ordered_json::parse(*MarshalIndent(
        convertJsonReceipt(row, std::nullopt, 1, 0x03A1, std::nullopt, r, 0, TID("UZ191211501001"),
                           bcd::NewBCD8fromLong(0), "", true)));
    EXPECT_EQ(j["Version"], w.version);
    EXPECT_EQ(j["AppletVersion"], "03a1");
    const ordered_json& rec = j["Receipt"];
    const ordered_json& a = rec["Items"][0];
    const ordered_json& b = rec["Items"][1];

    // Commission agent: version 1 copies the text uncut, later versions cut the object's TIN.
    EXPECT_EQ(a.contains("CommissionTIN"), !w.commissionObject);
    EXPECT_EQ(a.contains("CommissionInfo"), w.commissionObject);
    if (w.commissionObject) {
      EXPECT_EQ(a["CommissionInfo"]["TIN"], "123456789");
      EXPECT_EQ(a["CommissionInfo"]["PINFL"], "12345678901234");
    } else {
      EXPECT_EQ(a["CommissionTIN"], "123456789012");
    }
    // The second item has no commission data, so the key is missing even in the shape that has the
    // member.
    EXPECT_FALSE(b.contains("CommissionTIN"));
    EXPECT_FALSE(b.contains("CommissionInfo"));

    EXPECT_EQ(a.contains("PackageCode"), w.packageCode);
    EXPECT_FALSE(b.contains("PackageCode"));  // empty
    EXPECT_EQ(a.contains("OwnerType"), w.ownerType);
    // Unlike an empty package code, the owner type is written for both items wherever the shape
    // has it.
    EXPECT_EQ(b.contains("OwnerType"), w.ownerType);
    if (w.ownerType) {
      EXPECT_EQ(a["OwnerType"], 0);   // 0 stays 0
      EXPECT_EQ(b["OwnerType"], 99);  // none becomes 99
    }

    // Refund reference and extra info from version 5 on.
    EXPECT_EQ(rec.contains("RefundInfo"), w.commissionObject);
    EXPECT_EQ(rec.contains("ExtraInfo"), w.commissionObject);
    // Version 1 has neither object, so the checks below would find nothing to read.
    if (!w.commissionObject) continue;
    EXPECT_EQ(rec["RefundInfo"], ordered_json::parse(R"({"TerminalID": "UZ191211501001", "ReceiptSeq": "0",
        "DateTime": "20231230180000", "FiscalSign": "0123456789ab"})"));
    const ordered_json& x = rec["ExtraInfo"];
    EXPECT_EQ(x["CarNumber"], "01A7777");
    // The single malformed byte is replaced by U+FFFD, whose UTF-8 form is EF BF BD.
    EXPECT_EQ(x["Other"], "izoh \xef\xbf\xbd");
    EXPECT_EQ(x.contains("QRPaymentID"), w.qr);
    EXPECT_EQ(x.contains("QRPaymentProvider"), w.qr);
    if (w.qr) {
      // The 40 bytes set in `Rich` come out as the first 36.
      EXPECT_EQ(x["QRPaymentID"], "0123456789abcdef0123456789abcdef0123");
    }
    EXPECT_EQ(x.contains("CashedOutFromCard"), w.cashedOut);
    EXPECT_EQ(x.contains("PPTID"), w.card);
    EXPECT_EQ(x.contains("CardType"), w.card);
    EXPECT_EQ(x.contains("CardNumber"), w.card);

    // An extra info with nothing in it.
    older::Receipt e = Rich();
    // Present but empty differs from null: the object is still written.
    e.ExtraInfo = older::ExtraInfo{};
    const std::string text = *MarshalIndent(convertJsonReceipt(row, std::nullopt, 1, 0x0301, std::nullopt, e, 0,
                                                               TID("UZ191211501001"), bcd::NewBCD8fromLong(0), "",
                                                               true));
    // Only CardType is written at zero; the payment provider and the cashed-out sum are left out
    // when zero, so versions without card members give an empty object.
    EXPECT_EQ(ordered_json::parse(text)["Receipt"]["ExtraInfo"],
              w.card ? ordered_json::parse(R"({"CardType": 0})") : ordered_json::object());
    // Checked on the raw text because parsing drops the layout: the members stand at 12 blanks,
    // the closing brace at 8, and an empty object stays on one line.
    EXPECT_NE(text.find(w.card ? "\"ExtraInfo\": {\n            \"CardType\": 0\n        }" : "\"ExtraInfo\": {}"),
              std::string::npos)
        << text;
  }
}

// A plain receipt (advance, credit, lost): no sequence number, no fiscal-sign hash, sale set.
TEST(FullReceiptDocumentConvert, PlainReceipt) {
  PinnedZone zone;
  for (const Row& row : Versions()) {
    SCOPED_TRACE(row.FileVersion);
    for (std::uint8_t type : {1, 2}) {
      // Only the time is set, so whatever else appears in the document comes from defaults.
      older::Receipt r;
      r.Time = sys_days{2024y / 1 / 31} + 4h + 4min + 5s;
      const ordered_json j = ordered_json::parse(*MarshalIndent(
          convertJsonReceipt(row, std::nullopt, 6, 0x0301, codec::ConverTCPAddr("no address"), r, type,
                             TID("ZZ000000000000"), bcd::NewBCD8fromLong(0), "", true)));
      EXPECT_EQ(j["ReceiptSeq"], 0);
      // An empty hash drops its key, while Number and Count are kept at 0.
      EXPECT_FALSE(j.contains("FiscalSignHash"));
      EXPECT_FALSE(j.contains("SenderInfo"));
      EXPECT_EQ(j["Number"], 0);
      EXPECT_EQ(j["Count"], 0);
      // Text that is no address ends up as the zero address and port.
      EXPECT_EQ(j["ClientTCPAddress"], ordered_json::parse(R"({"IP": "0.0.0.0", "Port": 0})"));
      const ordered_json& rec = j["Receipt"];
      EXPECT_EQ(rec["IsRefund"], 0);
      EXPECT_EQ(rec["ReceiptType"], type);
      EXPECT_EQ(rec["TotalVAT"], 0);
      EXPECT_EQ(rec["Time"], "2024-01-31 09:04:05");
      // Empty, zero or absent values lose their keys here, whereas TotalVAT above is written even
      // at 0.
      for (const char* gone : {"Items", "OverwriteTotalVAT", "RefundInfo", "Location", "ExtraInfo"}) {
        EXPECT_FALSE(rec.contains(gone)) << gone;
      }
    }
  }
}

// The conversion of the row and the one of the shape make the same record; the cuts act on the
// receipt itself.
TEST(FullReceiptDocumentConvert, RowAndShapeAgree) {
  PinnedZone zone;
  // File version 9 is document version "8", hence the `post8` shape below.
  const Row& row = *RowOf(9);
  // Two equal records, one per call, so that neither conversion sees the other's cuts.
  older::Receipt r1 = Rich();
  older::Receipt r2 = Rich();
  const JsonReceiptInfo doc = convertJsonReceipt(row, std::nullopt, 6, 0x0301, std::nullopt, r1, 0,
                                                 TID("UZ191211501001"), bcd::NewBCD8fromLong(77), "", false);
  const auto direct =
      convertJsonReceipt<::orvane::common::lib::post::post8::kShape>(row, std::nullopt, 6, 0x0301, std::nullopt, r2, 0,
                                                                    TID("UZ191211501001"), bcd::NewBCD8fromLong(77),
                                                                    "", false);
  // Asserted first because `std::get` throws when the variant holds another alternative.
  ASSERT_TRUE(std::holds_alternative<::orvane::common::lib::post::post8::JsonReceiptInfo>(doc));
  EXPECT_EQ(std::get<::orvane::common::lib::post::post8::JsonReceiptInfo>(doc), direct);
  EXPECT_EQ(direct.ReceiptSeq, 77u);
  EXPECT_EQ(direct.Receipt.IsRefund, 1);
  // The caller's own receipt is now shortened: 12 digits to 9, 8 sign bytes to 6, and the car
  // number to 7 because the letter at the limit takes two bytes.
  EXPECT_EQ(r1.Items[0].CommissionInfo->TIN, "123456789");
  EXPECT_EQ(r1.RefundInfo->FiscalSign.size(), 6u);
  EXPECT_EQ(r1.ExtraInfo->CarNumber, "01A7777");
}

// The refund reference: the fiscal sign's first 6 bytes at most, absent parts as empty texts.
TEST(FullReceiptDocumentConvert, RefundReferences) {
  PinnedZone zone;
  struct Case {
    std::vector<std::uint8_t> sign;
    bool withTerminalAndTime;
    std::uint64_t seq;
    shape::JsonRefundInfo want;
  };
  // The signs have 8, 4 and 0 bytes: the first is cut to 6, the second stays as it is without
  // padding, the last gives an empty text. The sequence number is written in decimal even when it
  // is 0.
  const Case cases[] = {
      {{1, 2, 3, 4, 5, 6, 7, 8}, true, 0, {"UZ191211501001", "0", "20231230180000", "010203040506"}},
      {{0xde, 0xad, 0xbe, 0xef}, false, 987654321012, {"", "987654321012", "", "deadbeef"}},
      {{}, false, 5, {"", "5", "", ""}},
  };
  for (const Case& c : cases) {
    std::optional<older::RefundInfo> r = older::RefundInfo{};
    r->FiscalSign = c.sign;
    r->ReceiptSeq = c.seq;
    if (c.withTerminalAndTime) {
      r->TerminalID = TID("UZ191211501001");
      r->DateTime = sys_days{2023y / 12 / 30} + 13h;
    }
    EXPECT_EQ(convertRefundInfo(r), c.want);
    EXPECT_LE(r->FiscalSign.size(), 6u);
  }
  // A named variable is needed, since the function takes a non-const reference and could not bind
  // to a temporary.
  std::optional<older::RefundInfo> none;
  EXPECT_EQ(convertRefundInfo(none), std::nullopt);
}

// TotalVAT is the unsigned 64-bit sum of the items' VAT, whatever OverwriteTotalVAT says.
TEST(FullReceiptDocumentConvert, TotalVATIsTheItemsSum) {
  struct Case {
    std::vector<std::uint64_t> vats;
    std::uint64_t want;
  };
  // In the last case 2^63 + 2^63 wraps to 0 in 64 bits, and adding 7 leaves 7.
  const Case cases[] = {{{}, 0}, {{1, 2, 3}, 6}, {{1ULL << 63, 1ULL << 63, 7}, 7}};
  for (const Case& c : cases) {
    older::Receipt r;
    r.OverwriteTotalVAT = 99;
    for (std::uint64_t v : c.vats) {
      older::ReceiptItem it;
      it.VAT = v;
      r.Items.push_back(it);
    }
    // Calling the shape's template directly gives the record itself, with no variant to visit; the
    // shape must be the one of row 10.
    const auto doc = convertJsonReceipt<::orvane::common::lib::post::post10::kShape>(
        *RowOf(10), std::nullopt, 6, 0x0301, std::nullopt, r, 0, TID("UZ191211501001"), bcd::NewBCD8fromLong(0), "",
        true);
    EXPECT_EQ(doc.Receipt.TotalVAT, c.want);
    EXPECT_EQ(doc.Receipt.OverwriteTotalVAT, 99u);
  }
}

// A coordinate that is no finite number fails in the writer, never as a "NaN" in the text.
TEST(FullReceiptDocumentConvert, NonFiniteCoordinateFailsToEncode) {
  struct Case {
    double lat;
    std::string want;
  };
  const Case cases[] = {{std::nan(""), "json: unsupported value: NaN"},
                        {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"}};
  for (const Case& c : cases) {
    // Each shape carries a location, so the failure is checked for all the rows.
    for (const Row& row : Versions()) {
      older::Receipt r;
      r.Location = older::Location{69.2, c.lat};
      // The conversion copies the coordinate as it is; the error comes from `MarshalIndent`, which
      // then returns no text at all.
      auto text = MarshalIndent(convertJsonReceipt(row, std::nullopt, 6, 0x0301, std::nullopt, r, 0,
                                                   TID("UZ191211501001"), bcd::NewBCD8fromLong(0), "", true));
      ASSERT_FALSE(text.has_value());
      EXPECT_EQ(text.error().Text(), c.want);
    }
  }
}

}  // namespace
}  // namespace orvane::full_receipt::document
