/*
 * Checks the converter against stored JSON documents and against single rules of trimming and
 * omission. The helpers build a signed header and a full body separately, because the converter
 * takes its totals from the one and its items from the other; Encode then renders the result with
 * the post writer. The golden test covers three receipt types, a refund and a document with
 * errors, and the two smaller tests cover the refund reference and the absent parts.
 */
#include "orvane/full-receipt20/handler/convert.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "orvane/common/lib/testenv/paths.h"
#include "orvane/common/lib/post/writer/writer.h"
#include "orvane/common/lib/receipt/receipt20/fixtures_test.h"

namespace orvane::full_receipt20::handler {
namespace {

namespace writer = ::orvane::common::lib::post::writer;
namespace rtest = ::orvane::common::lib::receipt::receipt20::testutil;
using Bytes = std::vector<std::uint8_t>;

class FullReceipt20Convert : public rtest::ZoneTest {};

std::string Golden(const std::string& name) {
  // A file that cannot be opened yields an empty string, so the comparison fails and prints the
  // document it got.
  std::ifstream f(std::string(ORV_SOURCE_DIR) + "/orvane/full-receipt20/handler/testdata/" + name);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Dereferences without a check, so the text has to be a valid terminal id.
codec::TerminalID Tid(std::string_view text) { return *codec::NewTerminalIDFromString(text); }

// The signed header of a receipt: its totals as the drive keeps them.
shortreceipt0400::ShortReceiptInfo Header(std::uint8_t type, std::uint8_t operation, std::uint16_t count) {
  shortreceipt0400::ShortReceiptInfo h;
  // Totals are plain constants, not sums of Body's items: the converter copies them and compares
  // nothing.
  h.ReceivedCash = 100000;
  h.ReceivedCard = 95000;
  h.TotalVAT = 21428;
  h.Time = rtest::May13();
  h.Type = type;
  h.Operation = operation;
  h.ItemsCount = count;
  h.ReceiptSeq = 1234;
  return h;
}

receipt20::Receipt Body() {
  receipt20::Receipt r;
  receipt20::ReceiptItem a = rtest::SampleItem();
  a.Name = "Non <bio> & co";
  a.Barcode = "4780000000017";
  a.Labels = {"01047800000000172153XyZ", "0104780000000017215abc"};
  a.SPIC = "10202001001000000";
  a.PackageCode = "1503284";
  // An explicit 0, which must not turn into the default 99.
  a.OwnerType = 0;
  // The TIN is cut to "123456789"; the PINFL has exactly 14 bytes and stays whole.
  a.CommissionInfo = receipt20::CommissionInfo{"123456789012", "31234567890123"};  // TIN of 12 bytes
  receipt20::ReceiptItem b = rtest::SampleItem();
  b.Name = "Choy";
  b.Barcode = std::string("ab\xe2\x82", 4);  // a character cut after two of its three bytes
  b.Discount = 5000;
  r.Items = {a, b};
  r.Location = receipt20::Location{69.240562, 41.311081};
  receipt20::ExtraInfo e;
  e.PhoneNumber = "998901234567";
  e.CardType = 1;
  e.CardNumber = "860012******3456";
  e.QRPaymentID = std::string(40, 'q');  // cut to 36
  r.ExtraInfo = e;
  return r;
}

std::string Encode(const post20::JsonReceiptInfo& doc) {
  auto t = writer::MarshalIndent(doc);
  // EXPECT and not ASSERT, because ASSERT macros need a function returning void; a failed encode
  // goes on as an empty string.
  EXPECT_TRUE(t.has_value());
  return t ? *t : "";
}

// One golden document per kind, compared byte for byte.
TEST_F(FullReceipt20Convert, GoldenDocumentPerKind) {
  const std::optional<codec::TCPAddr> client = codec::ConverTCPAddr("10.1.2.3:40123");
  const bus::SenderInfo sender{"Quorvel", "0123abcd", "1.2.3"};
  struct Case {
    std::string golden;
    std::uint8_t type, operation;
    std::uint16_t applet;
    std::string sign;
    std::vector<errors::Error> errs;
  } cases[] = {
      {"purchase.json", 0, 0, 0x0400, "9F1E2D3C4B5A69788796A5B4C3D2E1F0", {}},
      {"refund.json", 0, 1, 0x0400, "0123456789ABCDEF0123456789ABCDEF", {}},
      {"advance.json", 1, 0, 0x04A1, "00112233445566778899AABBCCDDEEFF", {}},
      {"credit-er5.json", 2, 0, 0x0401, "",
       {errors::Errorf("receipt hash in header %x is not equal calc hash %x of receipt body", Bytes{1, 2}, Bytes{3, 4}),
        errors::Errorf("receipt body ReceivedCash %v != receipt header ReceivedCash %v", 1, 2)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.golden);
    // Built anew for each case, since the conversion trims the body it is given.
    receipt20::Receipt body = Body();
    if (c.operation == 1) {
      // 26 hours back puts the refunded receipt on an earlier calendar day, and its 8-byte sign is
      // longer than the 6 bytes that are kept.
      body.RefundInfo = receipt20::RefundInfo{Tid("ZZ000000000042"), 77, rtest::May13() - std::chrono::hours(26),
                                              Bytes{1, 2, 3, 4, 5, 6, 7, 8}};
    }
    // Advance and credit go without location and extras. Their OverwriteTotalVAT is an explicit 0,
    // unlike the untouched one whose key OmissionsAndSmallForms expects to be absent.
    if (c.type != 0) {
      body.Location.reset();
      body.ExtraInfo.reset();
      body.OverwriteTotalVAT = 0;
    }
    const auto doc = convertJsonReceipt(sender, 6, c.applet, client, Tid("ZZ000000000001"),
                                        Header(c.type, c.operation, 2), body, c.sign, c.errs);
    const std::string got = Encode(doc);
    EXPECT_EQ(got, Golden(c.golden)) << got;
    // nlohmann-json reads it back (it differs only in the escapes the writer chooses).
    EXPECT_FALSE(nlohmann::json::parse(got, nullptr, false).is_discarded());
  }
}

TEST_F(FullReceipt20Convert, RefundReferenceForms) {
  struct Case {
    Bytes sign;
    // Longer than 6 bytes, shorter, and empty: 8 bytes give 12 hex digits, 4 give 8, none gives an
    // empty text.
    std::string want;
  } cases[] = {{Bytes{1, 2, 3, 4, 5, 6, 7, 8}, "010203040506"}, {Bytes{0xAB, 0xCD, 0xEF, 0x01}, "abcdef01"}, {{}, ""}};
  for (const auto& c : cases) {
    std::optional<receipt20::RefundInfo> r = receipt20::RefundInfo{std::nullopt, 5, std::nullopt, c.sign};
    const auto j = convertRefundInfo(r);
    ASSERT_TRUE(j);
    EXPECT_EQ(j->TerminalID, "");
    EXPECT_EQ(j->DateTime, "");
    EXPECT_EQ(j->ReceiptSeq, "5");
    EXPECT_EQ(j->FiscalSign, c.want);
    EXPECT_LE(r->FiscalSign.size(), 6u) << "cut in the body record";
    // A document without a refund must leave the key out instead of writing null.
    EXPECT_EQ(Encode(post20::JsonReceiptInfo{}).find("RefundInfo"), std::string::npos);
  }
  std::optional<receipt20::RefundInfo> none;
  EXPECT_FALSE(convertRefundInfo(none));
  std::optional<receipt20::ExtraInfo> noExtra;
  EXPECT_FALSE(convertExtraInfo(noExtra));
}

TEST_F(FullReceipt20Convert, OmissionsAndSmallForms) {
  std::optional<receipt20::ExtraInfo> e = receipt20::ExtraInfo{};
  e->CardNumber = "8600123456789012345";  // cut to 16
  const auto extra = convertExtraInfo(e);
  auto text = writer::MarshalIndent(*extra);
  // Empty texts are dropped, yet CardType is written even at 0.
  EXPECT_EQ(*text, "{\n    \"CardType\": 0,\n    \"CardNumber\": \"8600123456789012\"\n}");

  receipt20::Receipt body;
  receipt20::ReceiptItem it;
  it.Name = "x";
  body.Items = {it};
  auto doc = convertJsonReceipt(bus::SenderInfo{}, 5, 0x0400, std::nullopt, Tid("ZZ000000000001"), Header(0, 0, 1), body,
                                "", {});
  const auto j = nlohmann::json::parse(Encode(doc));
  // A sender with empty fields still gives an object; the key disappears only for nullopt, tested
  // below.
  EXPECT_EQ(j["SenderInfo"], nlohmann::json::object());
  EXPECT_EQ(j["Receipt"]["Items"][0]["OwnerType"], 99);
  EXPECT_FALSE(j["Receipt"]["Items"][0].contains("CommissionInfo"));
  for (const char* absent : {"FiscalSignHash", "ClientTCPAddress", "Errors"}) EXPECT_FALSE(j.contains(absent)) << absent;
  for (const char* absent : {"RefundInfo", "Location", "ExtraInfo", "OverwriteTotalVAT"}) {
    EXPECT_FALSE(j["Receipt"].contains(absent)) << absent;
  }
  body.Items.clear();
  doc = convertJsonReceipt(std::nullopt, 5, 0x0400, std::nullopt, Tid("ZZ000000000001"), Header(0, 0, 3), body, "", {});
  const auto k = nlohmann::json::parse(Encode(doc));
  EXPECT_FALSE(k.contains("SenderInfo"));
  EXPECT_FALSE(k["Receipt"].contains("Items"));
  // The count is the header's 3 although the body has no items.
  EXPECT_EQ(k["Receipt"]["ItemsCount"], 3);
}

}  // namespace
}  // namespace orvane::full_receipt20::handler
