/*
 * Pins the JSON text of the version-3 receipt and Z-report documents byte for byte. The tests fill
 * a record, turn it into text through `Encode` and compare that with a literal, so member order,
 * indentation, escaping and omission are all checked at once. The two filled documents are then
 * parsed back and compared with the source record, which exercises the same field tables in the
 * reading direction. Default-constructed records show which members stay when nothing is set.
 */
#include "orvane/common/lib/post/post3/post3.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "orvane/common/lib/jsonfields/jsonfields.h"
#include "orvane/common/lib/post/writer/writer.h"

namespace orvane::common::lib::post::post3 {
namespace {

namespace jsonfields = ::orvane::common::lib::jsonfields;

// A failed encoding is reported here and yields an empty text, so the caller's comparison fails as
// well instead of dereferencing an empty result. EXPECT is needed because gtest's ASSERT macros
// only work in functions returning void.
std::string Encode(const auto& doc) {
  auto text = writer::MarshalIndent(doc);
  EXPECT_TRUE(text.has_value());
  return text.value_or("");
}

// Every member a version-3 receipt document can carry.
TEST(Post3, ReceiptDocumentGolden) {
  // `Number` and `Count` are left at their defaults, and the expected text still carries both as
  // 0.
  JsonReceiptInfo doc;
  doc.TerminalID = "UZ123456789012";
  doc.ReceiptSeq = 42;
  doc.FiscalSignHash = "0123456789ABCDEF0123456789ABCDEF";
  // The empty `SN` must vanish from the text while `Name` and `Version` stay.
  doc.SenderInfo = JsonSenderInfo{"pos", "", "1.2"};
  JsonReceiptItem a;
  a.Name = "Non<&>";
  a.Barcode = "4780000000001";
  a.Label = "L";
  a.SPIC = "10101001001000000";
  a.Units = 1500;
  a.Price = 30000;
  a.VATPercent = 12;
  a.VAT = 3214;
  a.Amount = 2000;
  a.Discount = 100;
  a.Other = 50;
  a.CommissionTIN = "123456789012";
  // Sets just three members: the unset texts disappear from the second item, but its zero numbers
  // are still written.
  JsonReceiptItem b;
  b.Name = "Suv";
  b.Units = 1000;
  b.Price = 500;
  doc.Receipt.Items = {a, b};
  doc.Receipt.ReceivedCash = 20000;
  doc.Receipt.ReceivedCard = 10350;
  doc.Receipt.TotalVAT = 3214;
  // An explicit 0 is written, whereas the empty document has no such member, so being set decides,
  // not the value.
  doc.Receipt.OverwriteTotalVAT = 0;
  doc.Receipt.IsRefund = 1;
  doc.Receipt.Time = "2024-01-31 09:04:05";
  doc.Receipt.ReceiptType = 2;
  doc.Receipt.Location = JsonLocation{41.311081, 69.240562};
  doc.ClientTCPAddress = JsonClientTCPAddress{"10.1.2.3", 4567};
  doc.ProtoVersion = 6;
  doc.AppletVersion = "0301";

  // Whitespace counts: four spaces per level and no newline after the last brace.
  const std::string want = R"({
    "DataSource": 1,
    "Version": "3",
    "TerminalID": "UZ123456789012",
    "ReceiptSeq": 42,
    "FiscalSignHash": "0123456789ABCDEF0123456789ABCDEF",
    "SenderInfo": {
        "Name": "pos",
        "Version": "1.2"
    },
    "Number": 0,
    "Count": 0,
    "Receipt": {
        "Items": [
            {
                "Name": "Non\u003c\u0026\u003e",
                "Barcode": "4780000000001",
                "Label": "L",
                "SPIC": "10101001001000000",
                "Units": 1500,
                "Price": 30000,
                "VATPercent": 12,
                "VAT": 3214,
                "Amount": 2000,
                "Discount": 100,
                "Other": 50,
                "CommissionTIN": "123456789012"
            },
            {
                "Name": "Suv",
                "Units": 1000,
                "Price": 500,
                "VATPercent": 0,
                "VAT": 0,
                "Amount": 0,
                "Discount": 0,
                "Other": 0
            }
        ],
        "ReceivedCash": 20000,
        "ReceivedCard": 10350,
        "TotalVAT": 3214,
        "OverwriteTotalVAT": 0,
        "IsRefund": 1,
        "Time": "2024-01-31 09:04:05",
        "ReceiptType": 2,
        "Location": {
            "Latitude": 41.311081,
            "Longitude": 69.240562
        }
    },
    "ClientTCPAddress": {
        "IP": "10.1.2.3",
        "Port": 4567
    },
    "ProtoVersion": 6,
    "AppletVersion": "0301"
})";
  EXPECT_EQ(Encode(doc), want);

  // The text reads back into the same record.
  auto back = jsonfields::Unmarshal<JsonReceiptInfo>(want);
  // ASSERT ends the test here, before the next line would dereference an empty result.
  ASSERT_TRUE(back.has_value());
  // The omitted `SN` has to come back as an empty string, and both coordinates as exactly the same
  // doubles.
  EXPECT_EQ(*back, doc);
}

// An empty document: only the always-written members, the version's own Version text.
TEST(Post3, ReceiptDocumentEmpty) {
  // `Receipt` is written even when untouched, with its own always-written members.
  EXPECT_EQ(Encode(JsonReceiptInfo{}), R"({
    "DataSource": 1,
    "Version": "3",
    "TerminalID": "",
    "ReceiptSeq": 0,
    "Number": 0,
    "Count": 0,
    "Receipt": {
        "ReceivedCash": 0,
        "ReceivedCard": 0,
        "TotalVAT": 0,
        "IsRefund": 0,
        "Time": "",
        "ReceiptType": 0
    },
    "ProtoVersion": 0,
    "AppletVersion": ""
})");
}

TEST(Post3, ZMemoryDocumentGolden) {
  JsonZMemoryInfo z;
  z.TerminalID = "UZ123456789012";
  z.SenderInfo = JsonSenderInfo{"pos", "sn-1", "1.2"};
  z.Number = 7;
  z.Count = 3;
  z.CloseTime = "2024-01-31 23:59:00";
  z.LastReceiptSeq = 120;
  z.FirstReceiptSeq = 101;
  z.OpenTime = "2024-01-31 08:00:00";
  // The eight totals get different values, 1 to 8, so two swapped members would show up in the
  // text.
  z.TotalRefundVAT = 1;
  z.TotalRefundCard = 2;
  z.TotalRefundCash = 3;
  z.TotalRefundCount = 4;
  z.TotalSaleVAT = 5;
  z.TotalSaleCard = 6;
  z.TotalSaleCash = 7;
  z.TotalSaleCount = 8;
  // An address that is set is written even with port 0.
  z.ClientTCPAddress = JsonClientTCPAddress{"0.0.0.0", 0};
  z.ProtoVersion = 6;
  z.AppletVersion = "0301";
  const std::string want = R"({
    "DataSource": 1,
    "TerminalID": "UZ123456789012",
    "Version": "3",
    "SenderInfo": {
        "Name": "pos",
        "SN": "sn-1",
        "Version": "1.2"
    },
    "Number": 7,
    "Count": 3,
    "CloseTime": "2024-01-31 23:59:00",
    "LastReceiptSeq": 120,
    "FirstReceiptSeq": 101,
    "OpenTime": "2024-01-31 08:00:00",
    "TotalRefundVAT": 1,
    "TotalRefundCard": 2,
    "TotalRefundCash": 3,
    "TotalRefundCount": 4,
    "TotalSaleVAT": 5,
    "TotalSaleCard": 6,
    "TotalSaleCash": 7,
    "TotalSaleCount": 8,
    "ClientTCPAddress": {
        "IP": "0.0.0.0",
        "Port": 0
    },
    "ProtoVersion": 6,
    "AppletVersion": "0301"
})";
  EXPECT_EQ(Encode(z), want);
  auto back = jsonfields::Unmarshal<JsonZMemoryInfo>(want);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, z);

  // Without sender and address the two members are left out; the rest stays.
  const auto j = nlohmann::ordered_json::parse(Encode(JsonZMemoryInfo{}));
  EXPECT_FALSE(j.contains("SenderInfo"));
  EXPECT_FALSE(j.contains("ClientTCPAddress"));
  // The field table lists 21 members; less the two absent ones, 19 remain.
  EXPECT_EQ(j.size(), 19u);
  // `ordered_json` keeps the order of the text; plain `json` would sort the keys and put
  // AppletVersion first.
  EXPECT_EQ(j.begin().key(), "DataSource");
  EXPECT_EQ(j["Version"], "3");
}

}  // namespace
}  // namespace orvane::common::lib::post::post3
