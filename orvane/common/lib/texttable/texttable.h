// A small plain-text table renderer for logs and tool output: a header row, data rows, an
// optional footer row and an optional caption under the table.
//
//   +--------+--------+-------+
//   | Number |  Name  | Price |      header: centred, printed as given
//   +--------+--------+-------+
//   |   1.   | tea    | 2.00  |      data rows: left-aligned
//   |  10.   | milk   | 13.50 |
//   +--------+--------+-------+
//   |        | Totals | 15.50 |      footer: centred unless set otherwise
//   +--------+--------+-------+
//   Details                          caption
//
// Cells are never trimmed or reformatted; a cell holding line feeds spans several lines of its
// row. Column widths count Unicode code points of the UTF-8 text (an invalid byte counts as
// one). A row may have fewer cells than the table has columns (the rest are empty) or more (the
// table gets more columns).
//
// Thread safety: a Table belongs to one thread while it is filled; rendering only reads it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::common::lib::texttable {

enum class Align { Left, Center, Right };

class Table {
 public:
  void SetHeader(std::vector<std::string> cells) { header_ = std::move(cells); }
  void Append(std::vector<std::string> cells) { rows_.push_back(std::move(cells)); }
  void SetFooter(std::vector<std::string> cells) { footer_ = std::move(cells); }
  // A caption printed on its own line under the table (none when empty).
  void SetCaption(std::string text) { caption_ = std::move(text); }

  void SetHeaderAlignment(Align a) { header_align_ = a; }
  void SetAlignment(Align a) { row_align_ = a; }
  void SetFooterAlignment(Align a) { footer_align_ = a; }

  std::size_t NumRows() const { return rows_.size(); }

  // Appends the drawing to `out` (every line ends with a line feed).
  void Render(std::string& out) const;
  std::string Render() const {
    std::string out;
    Render(out);
    return out;
  }

 private:
  std::vector<std::string> header_;
  std::vector<std::vector<std::string>> rows_;
  std::vector<std::string> footer_;
  std::string caption_;
  Align header_align_ = Align::Center;
  Align row_align_ = Align::Left;
  Align footer_align_ = Align::Center;
};

// The number of code points of a UTF-8 text (an invalid byte counts as one).
std::size_t DisplayWidth(std::string_view s);

}  // namespace orvane::common::lib::texttable
