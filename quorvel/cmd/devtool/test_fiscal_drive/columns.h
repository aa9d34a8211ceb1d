// The column printer of the soak test: text blocks side by side, four to a band.
//
// Each output line holds, for every block of the band, "|  ", the block's line padded with
// blanks to the block's width (its longest line), and one blank; a block shorter than the band
// gives blank cells. Widths count bytes.
//
// Thread safety: a `Columns` belongs to one thread.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace quorvel::cmd::devtool::test_fiscal_drive {

// The blocks printed side by side in one band.
void PrintColumns(const std::vector<std::string>& blocks, std::FILE* out);

class Columns {
 public:
  void Add(std::string block) { blocks_.push_back(std::move(block)); }
  // Bands of four blocks (the last one holding the rest); nothing for no blocks.
  void Print(std::FILE* out) const;
  void Clear() { blocks_.clear(); }
  const std::vector<std::string>& Blocks() const { return blocks_; }

 private:
  std::vector<std::string> blocks_;
};

}  // namespace quorvel::cmd::devtool::test_fiscal_drive
