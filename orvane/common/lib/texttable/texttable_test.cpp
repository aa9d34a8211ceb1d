/*
 * Pins the exact text the table renderer produces and the limits of the UTF-8 helpers it relies
 * on. One test compares a complete table, the next walks a list of edge-case tables, and the last
 * feeds byte sequences to Utf8SeqLen and DisplayWidth.
 */
#include "orvane/common/lib/texttable/texttable.h"

#include <gtest/gtest.h>

#include "orvane/common/lib/texttable/utf8.h"

namespace orvane::common::lib::texttable {
namespace {

TEST(TexttableRender, HeaderRowsFooterCaption) {
  Table t;
  t.SetHeader({"Number", "Name", "Price"});
  // Leading spaces count as cell text: "  1." takes four of the six columns set by "Number", so
  // two fill spaces follow it.
  t.Append({"  1.", "tea", "2.00"});
  t.Append({" 10.", "milk", "13.50"});
  t.SetFooter({"", "Totals", "15.50"});
  t.SetFooterAlignment(Align::Right);
  t.SetCaption("Details");
  EXPECT_EQ(t.Render(),
            "+--------+--------+-------+\n"
            "| Number |  Name  | Price |\n"
            "+--------+--------+-------+\n"
            "|   1.   | tea    | 2.00  |\n"
            "|  10.   | milk   | 13.50 |\n"
            "+--------+--------+-------+\n"
            "|        | Totals | 15.50 |\n"
            "+--------+--------+-------+\n"
            "Details\n");
}

TEST(TexttableRender, ShapesAndWidths) {
  struct Case {
    const char* name;
    Table table;
    const char* want;
  };
  std::vector<Case> cases;
  {
    Table t;  // nothing at all
    cases.push_back({"empty", t, ""});
  }
  {
    Table t;  // header and footer, no rows; caption only
    t.SetHeader({"A", "B"});
    // One footer cell against two header cells: the second comes out blank.
    t.SetFooter({"x"});
    t.SetCaption("C");
    cases.push_back({"no rows", t, "+---+---+\n| A | B |\n+---+---+\n| x |   |\n+---+---+\nC\n"});
  }
  {
    Table t;  // code points, not bytes, set the width; rows with more cells widen the table
    t.SetHeader({"Ж"});
    t.Append({"ЖЖЖ", "z"});
    cases.push_back({"utf8", t, "+-----+---+\n|  Ж  |   |\n+-----+---+\n| ЖЖЖ | z |\n+-----+---+\n"});
  }
  {
    Table t;  // a line feed inside a cell makes the row two lines high
    t.Append({"a\nbb", "c"});
    cases.push_back({"multi-line", t, "+----+---+\n| a  | c |\n| bb |   |\n+----+---+\n"});
  }
  for (const auto& c : cases) EXPECT_EQ(c.table.Render(), c.want) << c.name;
}

TEST(TexttableUtf8, SequenceLengths) {
  struct Case {
    std::string_view s;
    std::size_t want;
  };
  // The four valid lengths come first, then inputs that must give 0. The last is long enough, but
  // its third byte, 0x41, is no continuation byte.
  const Case cases[] = {
      {"a", 1},          {"\xD0\x96", 2},         {"\xE2\x82\xAC", 3},   {"\xF0\x9F\x98\x80", 4},
      {"\x80", 0},       {"\xC0\x80", 0},         {"\xC1\xBF", 0},       {"\xE0\x80\x80", 0},
      {"\xED\xA0\x80", 0}, {"\xF4\x90\x80\x80", 0}, {"\xF5\x80\x80\x80", 0}, {"\xD0", 0},
      {"\xE2\x82", 0},   {"\xE2\x82\x41", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(Utf8SeqLen(c.s, 0), c.want) << testing::PrintToString(std::string(c.s));
  // The letter and the two-byte character count one each, and so do 0xFF, 0xE2 and 0x82, which
  // form no sequence: 1 + 1 + 3 = 5.
  EXPECT_EQ(DisplayWidth("a\xD0\x96\xFF\xE2\x82"), 5u);
}

}  // namespace
}  // namespace orvane::common::lib::texttable
