#include "quorvel/cmd/devtool/test_fiscal_drive/columns.h"

#include <algorithm>
#include <string_view>

namespace quorvel::cmd::devtool::test_fiscal_drive {
namespace {

constexpr std::size_t kBand = 4;

std::vector<std::string_view> SplitLines(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    const std::size_t nl = s.find('\n');
    out.push_back(s.substr(0, nl));
    if (nl == std::string_view::npos) return out;
    s.remove_prefix(nl + 1);
  }
}

}  // namespace

void PrintColumns(const std::vector<std::string>& blocks, std::FILE* out) {
  std::vector<std::vector<std::string_view>> lines;
  std::vector<std::size_t> widths;
  std::size_t height = 0;
  for (const auto& b : blocks) {
    lines.push_back(SplitLines(b));
    std::size_t w = 0;
    for (auto l : lines.back()) w = std::max(w, l.size());
    widths.push_back(w);
    height = std::max(height, lines.back().size());
  }
  std::string row;
  for (std::size_t i = 0; i < height; ++i) {
    row.clear();
    for (std::size_t b = 0; b < lines.size(); ++b) {
      const std::string_view cell = i < lines[b].size() ? lines[b][i] : std::string_view{};
      row += "|  ";
      row += cell;
      row.append(widths[b] - cell.size() + 1, ' ');
    }
    row += '\n';
    std::fwrite(row.data(), 1, row.size(), out);
  }
  std::fflush(out);
}

void Columns::Print(std::FILE* out) const {
  for (std::size_t i = 0; i < blocks_.size(); i += kBand) {
    const auto end = blocks_.begin() + static_cast<std::ptrdiff_t>(std::min(blocks_.size(), i + kBand));
    PrintColumns(std::vector<std::string>(blocks_.begin() + static_cast<std::ptrdiff_t>(i), end), out);
  }
}

}  // namespace quorvel::cmd::devtool::test_fiscal_drive
