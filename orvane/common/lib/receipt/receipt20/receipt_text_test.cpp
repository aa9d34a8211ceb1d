/*
 * Renders receipts as text and reads the drawn tables back into cells, so the checks compare
 * contents and not column widths. Parse returns tables in drawing order and the tests pick them by
 * position: in the main text the item table is 0 and the summary 1, while the optional tables
 * count from 0 in their own text. The fixture derives from ZoneTest because the expected times are
 * local ones.
 */
#include <gtest/gtest.h>

#include "orvane/common/lib/receipt/receipt20/fixtures_test.h"
#include "orvane/common/lib/receipt/receipt20/receipt.h"

namespace orvane::common::lib::receipt::receipt20 {
namespace {

using namespace testutil;  // NOLINT

// The cells of the drawn tables, read back: one entry per table (caption, then its rows from
// header to footer). Cells keep their leading blanks; the drawing's padding is dropped.
struct Drawn {
  std::string caption;
  std::vector<std::vector<std::string>> rows;
};

// Sorts lines by their first character: "+" is a border and is skipped, "|" is a row, and anything
// else is taken as the caption that ends the table. The caption must therefore come after its
// rows; rows with no caption after them are not returned.
std::vector<Drawn> Parse(const std::string& text) {
  std::vector<Drawn> out;
  Drawn cur;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    // The last line may lack a newline; the end of the text then closes it.
    if (nl == std::string::npos) nl = text.size();
    const std::string line = text.substr(start, nl - start);
    start = nl + 1;
    if (line.starts_with("+")) continue;
    if (line.starts_with("|")) {
      std::vector<std::string> cells;
      std::size_t p = 1;
      // A cell runs from one blank after its left bar to the next " |". For "| a | b |" the search
      // from 1 finds 3 and cuts "a", then from 5 finds 7 and cuts "b". A value that itself
      // contains " |" would be split in two.
      for (std::size_t q; (q = line.find(" |", p)) != std::string::npos; p = q + 2) {
        std::string cell = line.substr(p + 1, q - p - 1);
        while (!cell.empty() && cell.back() == ' ') cell.pop_back();
        cells.push_back(cell);
      }
      if (cur.rows.empty()) {  // the header is centred
        // Only the first row of a table loses its leading blanks, as centring adds them there. A
        // header cell of nothing but blanks is erased whole.
        for (auto& c : cells) c.erase(0, c.find_first_not_of(' ') == std::string::npos ? c.size() : c.find_first_not_of(' '));
      }
      cur.rows.push_back(cells);
      continue;
    }
    cur.caption = line;
    out.push_back(cur);
    // Starting afresh makes the next row count as a header again.
    cur = {};
  }
  return out;
}

// Footer cells are right-aligned, so their leading blanks are padding. Parse keeps them because in
// item rows they can be content, as in "  1.".
std::string Trimmed(std::string s) {
  while (!s.empty() && s.front() == ' ') s.erase(s.begin());
  return s;
}

class Receipt20Text : public ZoneTest {};

TEST_F(Receipt20Text, EmptyReceipt) {
  Receipt r;
  // The time is the one field set; the default type and operation print as "Purchase" and "Sale".
  r.Time = May13();
  const auto tables = Parse(r.String());
  ASSERT_EQ(tables.size(), 2u);
  EXPECT_EQ(tables[0].caption, "Details");
  ASSERT_EQ(tables[0].rows.size(), 2u);  // header and footer only
  EXPECT_EQ(tables[0].rows[0],
            (std::vector<std::string>{"Number", "Name", "Barcode", "Labels", "SPIC", "Units", "PackageCode", "OwnerType",
                                      "Price", "VATPercent", "VAT", "Amount", "Discount", "Other", "Commissioner TIN",
                                      "Commissioner PINFL", "Price - ( Discount + Other )"}));
  std::vector<std::string> footer;
  for (const auto& c : tables[0].rows[1]) footer.push_back(Trimmed(c));
  EXPECT_EQ(footer, (std::vector<std::string>{"", "Totals", "", "", "", "", "", "", "0.00", "", "0.00", "", "0.00",
                                              "0.00", "", "", "0.00"}));
  EXPECT_EQ(tables[1].caption, "Receipt");
  ASSERT_EQ(tables[1].rows.size(), 2u);
  EXPECT_EQ(tables[1].rows[0], (std::vector<std::string>{"Type", "Operation", "Time", "ReceivedCash", "ReceivedCard",
                                                         "TotalReceived", "Change"}));
  EXPECT_EQ(tables[1].rows[1], (std::vector<std::string>{"Purchase", "Sale", "2024-05-13 15:31:01", "0.00", "0.00",
                                                         "0.00", "0.00"}));
  EXPECT_EQ(r.ExtraString(""), "");
}

TEST_F(Receipt20Text, ItemCells) {
  Receipt r;
  r.Time = May13();
  // A value outside the enum, to reach the "Unknown" name.
  r.Type = static_cast<ReceiptType>(7);
  r.Operation = OperationType::Refund;
  r.ReceivedCash = 100;
  r.OverwriteTotalVAT = 1;  // not shown: the footer sums the items
  // A thousand rows take the row number past its three-place padding.
  for (int i = 0; i < 1000; ++i) r.Items.push_back(SampleItem());
  ReceiptItem& a = r.Items[0];
  a.Name = "Чай";
  a.Barcode = "478";
  a.Labels = {"a", "b"};
  a.SPIC = "0585";
  a.Units = 796;
  a.PackageCode = "pc";
  // Set but zero, which must show as "0" and not as an empty cell.
  a.OwnerType = 0;
  a.Amount = 2000;
  a.CommissionInfo = CommissionInfo{"123456789", "12345678901234"};
  ReceiptItem& b = r.Items[1];
  b.Labels = {std::string(50, 'x'), std::string(50, 'y')};  // 101 bytes joined
  // The deductions exceed the price: 100 - (150 + 50) = -100, shown as "-1.00".
  b.Price = 100;
  b.Discount = 150;
  b.Other = 50;

  const auto tables = Parse(r.MainString("    "));
  ASSERT_EQ(tables.size(), 2u);
  const auto& rows = tables[0].rows;
  // 1000 items plus the header and the footer.
  ASSERT_EQ(rows.size(), 1002u);
  EXPECT_EQ(rows[1], (std::vector<std::string>{"  1.", "Чай", "478", "a,b", "0585", "796", "pc", "0", "2000.00", "12%",
                                               "107.14", "2.000", "0.00", "0.00", "123456789", "12345678901234",
                                               "2000.00"}));
  EXPECT_EQ(rows[2][0], "  2.");
  // The cut at 100 bytes keeps 50 x, the comma and 49 y; the last y gives way to the dots.
  EXPECT_EQ(rows[2][3], std::string(50, 'x') + "," + std::string(49, 'y') + "...");
  EXPECT_EQ(rows[2][7], "");   // no owner type
  EXPECT_EQ(rows[2][14], "");  // no commission agent
  EXPECT_EQ(rows[2][15], "");
  EXPECT_EQ(rows[2][16], "-1.00");
  EXPECT_EQ(rows[10][0], " 10.");
  EXPECT_EQ(rows[100][0], "100.");
  EXPECT_EQ(rows[1000][0], "1000.");
  // Footer: item sums (VAT of the items, not OverwriteTotalVAT).
  const auto& footer = rows.back();
  EXPECT_EQ(Trimmed(footer[1]), "Totals");
  // 999 items at 200000 and one at 100 make 199800100 hundredths, or "1998001.00".
  EXPECT_EQ(Trimmed(footer[8]), format::Sprintf("%0.2f", (999 * 200000.0 + 100) / 100));
  // Each of the 1000 items carries 10714 of VAT, so the sum is 10714000 hundredths; the
  // overwriting value of 1 would have given "0.01".
  EXPECT_EQ(Trimmed(footer[10]), "107140.00");
  EXPECT_EQ(Trimmed(footer[12]), "1.50");
  EXPECT_EQ(Trimmed(footer[13]), "0.50");

  const auto& summary = tables[1].rows[1];
  EXPECT_EQ(summary[0], "Unknown");
  EXPECT_EQ(summary[1], "Refund");
  EXPECT_EQ(summary[3], "1.00");
  EXPECT_EQ(summary[5], "1.00");
  // Change is the money received less the final price: 100 - (199800100 - 200) = -199799800,
  // printed as "-1997998.00".
  EXPECT_EQ(summary[6], format::Sprintf("%0.2f", (100 - (999 * 200000.0 + 100 - 200)) / 100));
}

TEST_F(Receipt20Text, OptionalTablesAndVerbs) {
  Receipt r = SampleReceipt();
  EXPECT_EQ(format::Sprintf("%+v", r), r.MainString(""));  // nothing optional yet

  r.Location = Location{69.24, -41.3};
  r.RefundInfo.emplace();  // no terminal id, no date: empty cells
  r.RefundInfo->ReceiptSeq = 12;
  r.RefundInfo->FiscalSign = H("0A0B");
  // The card type and number are filled in to show that they get no cell: the row checked below
  // has nine values and neither of these.
  r.ExtraInfo = ExtraInfo{.TIN = "t", .PINFL = "p", .CarNumber = "c", .PhoneNumber = "998", .QRPaymentID = "q",
                          .QRPaymentProvider = 3, .CashedOutFromCard = 150, .PPTID = "pp", .CardType = 4,
                          .CardNumber = "hidden", .Other = "o"};
  const auto extra = Parse(r.ExtraString(""));
  ASSERT_EQ(extra.size(), 3u);
  EXPECT_EQ(extra[0].caption, "Location");
  EXPECT_EQ(extra[0].rows, (std::vector<std::vector<std::string>>{{"Longitude", "Latitude"}, {"69.240000", "-41.300000"}}));
  EXPECT_EQ(extra[1].caption, "RefundInfo");
  EXPECT_EQ(extra[1].rows,
            (std::vector<std::vector<std::string>>{{"TerminalID", "ReceiptSeq", "DateTime", "FiscalSign"}, {"", "12", "", "0a0b"}}));
  EXPECT_EQ(extra[2].caption, "ExtraInfo");
  EXPECT_EQ(extra[2].rows[1], (std::vector<std::string>{"t", "p", "c", "998", "q", "3", "150", "pp", "o"}));

  // Bytes 41 42 come out as the letters "AB" and the other six as twelve digits.
  r.RefundInfo->TerminalID = *codec::NewTerminalID(H("4142 123456789012"));
  r.RefundInfo->DateTime = May13();
  EXPECT_EQ(Parse(r.ExtraString(""))[1].rows[1], (std::vector<std::string>{"AB123456789012", "12", "2024-05-13 15:31:01", "0a0b"}));

  const std::string main = r.MainString("");
  EXPECT_EQ(r.String(), main);
  EXPECT_EQ(format::Sprintf("%v", r), main);
  EXPECT_EQ(format::Sprintf("%s", r), main);
  // A width leaves the text unchanged.
  EXPECT_EQ(format::Sprintf("%8v", r), main);
  EXPECT_EQ(format::Sprintf("%+v", r), main + r.ExtraString(""));
  EXPECT_EQ(format::Sprintf("%q", r), format::Quote(main));
  // Neither the plus flag nor the width reaches the quoted form, even with optional blocks set.
  EXPECT_EQ(format::Sprintf("%+10q", r), format::Quote(main));
  EXPECT_EQ(format::Sprintf("%d", r), "");
}

}  // namespace
}  // namespace orvane::common::lib::receipt::receipt20
