/*
 * Draws a table in two passes. The first measures the header, every row and the footer to fix the
 * column widths; the second appends the bordered lines to the output, padding cells to those
 * widths. Both passes split cells with Lines and measure with DisplayWidth, so their figures
 * agree.
 */
#include "orvane/common/lib/texttable/texttable.h"

#include <algorithm>

#include "orvane/common/lib/texttable/utf8.h"

namespace orvane::common::lib::texttable {

// A length of 0 from Utf8SeqLen still advances one byte, so the loop ends on invalid input and
// that byte counts as one.
std::size_t DisplayWidth(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) {
    const std::size_t len = Utf8SeqLen(s, i);
    i += len == 0 ? 1 : len;
  }
  return n;
}

namespace {

// The lines of a cell (at least one).
std::vector<std::string_view> Lines(std::string_view cell) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (;;) {
    const std::size_t nl = cell.find('\n', start);
    if (nl == std::string_view::npos) {
      // Text after the last line feed is a line even when empty: "" gives one line and "a\n" gives
      // two. The views point into the cell, which must outlive them.
      lines.push_back(cell.substr(start));
      return lines;
    }
    lines.push_back(cell.substr(start, nl - start));
    start = nl + 1;
  }
}

void Widen(std::vector<std::size_t>& widths, const std::vector<std::string>& cells) {
  if (cells.size() > widths.size()) widths.resize(cells.size(), 0);
  for (std::size_t c = 0; c < cells.size(); ++c) {
    for (std::string_view line : Lines(cells[c])) widths[c] = std::max(widths[c], DisplayWidth(line));
  }
}

void Separator(std::string& out, const std::vector<std::size_t>& widths) {
  out += '+';
  for (std::size_t w : widths) {
    // The extra 2 covers the space Row puts on either side of the text.
    out.append(w + 2, '-');
    out += '+';
  }
  out += '\n';
}

void Row(std::string& out, const std::vector<std::size_t>& widths, const std::vector<std::string>& cells, Align align) {
  std::vector<std::vector<std::string_view>> lines(widths.size());
  std::size_t height = 1;
  for (std::size_t c = 0; c < widths.size(); ++c) {
    if (c < cells.size()) lines[c] = Lines(cells[c]);
    height = std::max(height, lines[c].size());
  }
  for (std::size_t l = 0; l < height; ++l) {
    out += '|';
    for (std::size_t c = 0; c < widths.size(); ++c) {
      const std::string_view text = l < lines[c].size() ? lines[c][l] : std::string_view();
      // Unsigned, so widths must already cover this text or the subtraction would wrap; Render
      // runs Widen over all cells first.
      const std::size_t pad = widths[c] - DisplayWidth(text);
      std::size_t left = 0;
      if (align == Align::Right) left = pad;
      // An odd remainder goes to the right: width 5 with 2 characters gives pad 3, 1 space left
      // and 2 right.
      if (align == Align::Center) left = pad / 2;
      out += ' ';
      out.append(left, ' ');
      out += text;
      out.append(pad - left, ' ');
      out += " |";
    }
    out += '\n';
  }
}

}  // namespace

void Table::Render(std::string& out) const {
  std::vector<std::size_t> widths;
  Widen(widths, header_);
  for (const auto& r : rows_) Widen(widths, r);
  Widen(widths, footer_);

  // Without a single cell there is no frame, and only the caption can be printed.
  if (!widths.empty()) {
    Separator(out, widths);
    if (!header_.empty()) {
      Row(out, widths, header_, header_align_);
      Separator(out, widths);
    }
    for (const auto& r : rows_) Row(out, widths, r, row_align_);
    // Skipped without rows, as the line under the header or the top border already closes that
    // part.
    if (!rows_.empty()) Separator(out, widths);
    if (!footer_.empty()) {
      Row(out, widths, footer_, footer_align_);
      Separator(out, widths);
    }
  }
  if (!caption_.empty()) {
    out += caption_;
    out += '\n';
  }
}

}  // namespace orvane::common::lib::texttable
