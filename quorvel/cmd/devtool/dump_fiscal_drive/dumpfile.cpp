/*
 * Converts between a text dump and a Dump value, one line per block. Read cuts the stream into
 * lines and hands each to ReadLine, which splits it into hex runs, tests kind, index, value and
 * CRC in that order, and stores the block; the first failed test ends the whole read. Line writes
 * the form that ReadLine takes apart. Check belongs after Read, because it relies on the Highest
 * values that ReadLine keeps in step with Blocks.
 */
#include "quorvel/cmd/devtool/dump_fiscal_drive/dumpfile.h"

#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "orvane/common/lib/codec/hex.h"
#include "orvane/common/lib/format/format.h"

namespace quorvel::cmd::devtool::dump_fiscal_drive {
namespace {

namespace codec = ::orvane::common::lib::codec;
namespace format = ::orvane::common::lib::format;

// The runs of hex digits of a line; at most `limit` + 1 are collected.
std::vector<std::string_view> HexRuns(std::string_view line, std::size_t limit) {
  std::vector<std::string_view> runs;
  std::size_t i = 0;
  // One run past the limit is enough to tell that a line has too many: with limit 4, a line of
  // nine runs stops at five and fails the caller's test for exactly four.
  while (i < line.size() && runs.size() <= limit) {
    if (codec::HexDigit(line[i]) < 0) {
      ++i;
      continue;
    }
    const std::size_t b = i;
    while (i < line.size() && codec::HexDigit(line[i]) >= 0) ++i;
    runs.push_back(line.substr(b, i - b));
  }
  return runs;
}

// The run as an unsigned number of `bits` bits.
errors::Result<std::uint64_t> ParseUint(std::string_view run, unsigned bits) {
  // Shifting a 64-bit value by 64 is undefined, so the full width gets its own case; 8 bits give
  // 255.
  const std::uint64_t max = bits >= 64 ? ~0ULL : (1ULL << bits) - 1;
  std::uint64_t v = 0;
  for (char c : run) {
    v = v << 4 | static_cast<std::uint64_t>(codec::HexDigit(c));
    // Testing after each digit keeps v small enough for the next shift. With 8 bits "100" goes 1,
    // 16, 256 and fails at the third digit, while extra leading zeros do no harm.
    if (v > max) return errors::Errorf("parsing %q: value out of range", run);
  }
  return v;
}

// One line of the file (without its line feed) into `d`.
errors::Result<void> ReadLine(std::string_view line, std::size_t n, Dump& d) {
  const auto runs = HexRuns(line, 4);
  // Letters a to f inside words count as runs too: "hello world" yields "e" and "d", two runs, and
  // is skipped. An empty value leaves three runs and is skipped as well.
  if (runs.size() != 4) return {};
  auto kind = ParseUint(runs[0], 8);
  if (!kind) return errors::Errorf("bad line %v: %v", n, kind.error());
  if (*kind >= kKinds) return errors::Errorf("bad dump type in line %v: %v", n, *kind);
  auto index = ParseUint(runs[1], 16);
  if (!index) return errors::Errorf("bad addr value in line %v: %v", n, index.error());
  if (*index > kMaxIndex) return errors::Errorf("invalid addr value in line %v: %v", n, *index);
  auto value = codec::DecodeHex(runs[2]);
  if (!value) return errors::Errorf("bad dump value in line %v: %v", n, value.error());
  if (value->size() > kMaxValue) {
    return errors::Errorf("too long dump value in line %v: %v bytes, at most %v fit in one write", n, value->size(),
                          kMaxValue);
  }
  auto crc = ParseUint(runs[3], 32);
  if (!crc) return errors::Errorf("bad crc value in line %v: %v", n, crc.error());
  if (*crc != CRC32(*value)) return errors::Errorf("invalid crc value in line %v: %v", n, *crc);
  const auto k = static_cast<std::size_t>(*kind);
  const auto i = static_cast<std::uint16_t>(*index);
  // Highest 0 can mean no block or just block 0; only Blocks tells the two apart.
  if (i > d.Highest[k]) d.Highest[k] = i;
  d.Blocks[k][i] = std::move(*value);
  return {};
}

}  // namespace

std::uint32_t CRC32(std::span<const std::uint8_t> b) {
  uLong crc = ::crc32(0L, Z_NULL, 0);
  // zlib takes at most uInt bytes a call.
  constexpr std::size_t kChunk = 1u << 30;
  // The running CRC is passed into each call, so the chunks give the same result as one pass. An
  // empty span skips the loop and yields 0.
  for (std::size_t off = 0; off < b.size(); off += kChunk) {
    const std::size_t n = std::min(kChunk, b.size() - off);
    crc = ::crc32(crc, b.data() + off, static_cast<uInt>(n));
  }
  return static_cast<std::uint32_t>(crc);
}

std::string Line(Kind kind, std::uint16_t index, std::span<const std::uint8_t> value) {
  return format::Sprintf("%02x:%04x:%x:%08x\n", static_cast<unsigned>(kind), index, value, CRC32(value));
}

errors::Result<Dump> Read(std::FILE* in) {
  Dump d;
  std::string line;
  line.reserve(256);
  std::size_t n = 0;
  bool tooLong = false;
  for (;;) {
    const int c = std::getc(in);
    if (c == EOF) break;
    if (c != '\n') {
      // Tested before the byte is added, so a line of exactly kMaxLine bytes still passes and the
      // buffer never grows beyond that.
      if (line.size() >= kMaxLine) {
        tooLong = true;
        break;
      }
      line += static_cast<char>(c);
      continue;
    }
    ++n;
    TRY(ReadLine(line, n, d));
    line.clear();
  }
  // n counts finished lines, so the line being read is n + 1.
  if (tooLong) return errors::Errorf("error reading file: line %v is longer than %v bytes", n + 1, kMaxLine);
  if (std::ferror(in)) return errors::Errorf("error reading file: %v", std::strerror(errno));
  // A last line without a line feed still counts. The stream error is tested first, so a line cut
  // short by a failed read is not parsed.
  if (!line.empty()) TRY(ReadLine(line, n + 1, d));
  return d;
}

errors::Result<void> Check(const Dump& d) {
  // The F-report kind is left out because its single block sits at an arbitrary index, with no
  // blocks expected below it. A kind without blocks has Highest 0 and passes.
  for (unsigned kind : {kXReport, kReceipt}) {
    for (unsigned i = 0; i < d.Highest[kind]; ++i) {
      if (!d.Blocks[kind].contains(static_cast<std::uint16_t>(i))) {
        return errors::Errorf("missing line %02x:%04x:...", kind, i);
      }
    }
  }
  return {};
}

Bytes Pad(Bytes b) {
  // Rounds up by integer division: 20 + 15 = 35, 35 / 16 = 2, 2 * 16 = 32. Sizes 32 and 0 stay as
  // they are.
  b.resize((b.size() + kBlockAlign - 1) / kBlockAlign * kBlockAlign, 0);
  return b;
}

}  // namespace quorvel::cmd::devtool::dump_fiscal_drive
