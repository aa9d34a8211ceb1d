// The drive dump text file: one memory block per line, read and written here only.
//
//   KK:IIII:VVVV...:CCCCCCCC\n
//
//   KK    the block kind, two hex digits: 00 the F-report block, 01 an X-report block, 02 a
//         receipt block (the same numbers as the applet's dump commands)
//   IIII  the block's index within its kind, lower-case hex, at least four digits, 0 to 0x400
//   VV..  the block's bytes as the drive gave them, lower-case hex, no separators
//   CC..  CRC-32 (IEEE 802.3, as zlib computes it) of the block's bytes, eight hex digits
//
// A dump holds the X-report blocks 0 to allocated-1, the receipt blocks 0 to allocated-1 and
// one F-report block at the current Z-report index.
//
// The reader takes from each line the runs of hex digits (either case) and uses only lines
// with exactly four runs (kind, index, value, CRC); other lines are passed over silently.
// Lines are numbered from 1 over the whole file. A later line for the same kind and index
// replaces the earlier one. A line is at most kMaxLine bytes; a value at most kMaxValue bytes
// (the most one dump write carries once filled up to a multiple of 16).
//
// Thread safety: plain functions and values.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "orvane/common/lib/errors/errors.h"

namespace quorvel::cmd::devtool::dump_fiscal_drive {

namespace errors = ::orvane::common::lib::errors;
using Bytes = std::vector<std::uint8_t>;

enum Kind : std::uint8_t { kFReport = 0, kXReport = 1, kReceipt = 2 };
inline constexpr unsigned kKinds = 3;
inline constexpr unsigned kMaxIndex = 0x400;
inline constexpr std::size_t kMaxLine = 64 * 1024;
inline constexpr std::size_t kMaxValue = 240;
inline constexpr std::size_t kBlockAlign = 16;

// CRC-32 (IEEE) of `b`.
std::uint32_t CRC32(std::span<const std::uint8_t> b);

// One line of the file, line feed included.
std::string Line(Kind kind, std::uint16_t index, std::span<const std::uint8_t> value);

// What a dump file holds.
struct Dump {
  // Per kind: the blocks by index.
  std::array<std::map<std::uint16_t, Bytes>, kKinds> Blocks;
  // Per kind: the highest index read (0 when none).
  std::array<std::uint16_t, kKinds> Highest{};
};

// Reads the whole file. Errors carry the tool's fatal text: "bad line %v: %v", "bad dump type
// in line %v: %v", "bad addr value in line %v: %v", "invalid addr value in line %v: %v", "bad
// dump value in line %v: %v", "too long dump value in line %v: %v", "bad crc value in line %v:
// %v", "invalid crc value in line %v: %v", "error reading file: %v".
errors::Result<Dump> Read(std::FILE* in);

// The completeness test: for kinds 1 then 2, every index below the highest holds a block;
// otherwise "missing line %02x:%04x:...".
errors::Result<void> Check(const Dump& d);

// `b` filled up with zero bytes to the next multiple of 16 (a multiple, zero included, stays).
Bytes Pad(Bytes b);

}  // namespace quorvel::cmd::devtool::dump_fiscal_drive
