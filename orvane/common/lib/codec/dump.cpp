/*
 * Records the bytes of a message as they are read or written and renders them as a hex dump with
 * one described line per field. Read and Write append to the dump; the typed Read methods then
 * decode ranges of it, and each successful one adds a block that Dump prints later.
 * DumpDescBytesReader instead starts with all its bytes and walks through them block by block from
 * a running offset.
 */
#include "orvane/common/lib/codec/dump.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>

#include "orvane/common/lib/bcd/bcd.h"
#include "orvane/common/lib/bcd/packed_time.h"

namespace orvane::common::lib::codec {

namespace {

using format::Sprintf;

constexpr std::string_view kOffsSize = "offs.size";
constexpr char kHex[] = "0123456789abcdef";

void AppendHex(std::string& s, std::span<const std::uint8_t> b) {
  for (std::uint8_t v : b) {
    s.push_back(kHex[v >> 4]);
    s.push_back(kHex[v & 0x0F]);
  }
}

// Characters (code points) of a UTF-8 text: the width the title takes on a line.
int Width(std::string_view s) {
  int n = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx and are not counted, so a two-byte letter adds
  // 1.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

std::string LocalTimeText(std::chrono::sys_seconds t) {
  const std::time_t tt = static_cast<std::time_t>(t.time_since_epoch().count());
  std::tm tm{};
  localtime_r(&tt, &tm);
  return Sprintf("%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                 tm.tm_min, tm.tm_sec);
}

}  // namespace

std::string DumpBlock::String() const { return Sprintf("%04x.%04x - %v: %v", Begin, End, Key, Value); }

// The minimum width leaves room for the "offs.size" label under the title. The padding is computed
// from name_, so name_ has to be declared before offssizepad_ in the class: members are
// initialised in declaration order.
DumpDesc::DumpDesc(std::string_view title, std::span<const std::uint8_t> initial, Reader* reader, Writer* writer)
    : name_(Sprintf("%*s", std::max<int>(kDumpTitleWidth, kOffsSize.size()), title)),
      dump_(initial.begin(), initial.end()),
      reader_(reader),
      writer_(writer),
      offssizepad_(Width(name_) - static_cast<int>(kOffsSize.size())) {
  offssize_ = std::string(offssizepad_, ' ') + std::string(kOffsSize);
}

IOResult DumpDesc::Read(std::span<std::uint8_t> buf) {
  if (reader_ == nullptr) return {0, ErrEOF()};
  auto res = reader_->Read(buf);
  // Bytes that arrive together with an error are recorded too. The count is capped at the buffer
  // size, so the copy stays inside buf.
  const std::size_t n = std::min(res.first, buf.size());
  dump_.insert(dump_.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
  return res;
}

IOResult DumpDesc::Write(std::span<const std::uint8_t> b) {
  // Recorded before the writer is called, so the dump shows the bytes even when that write fails.
  // Without a writer the call reports full success.
  dump_.insert(dump_.end(), b.begin(), b.end());
  if (writer_ == nullptr) return {b.size(), errors::Error()};
  return writer_->Write(b);
}

std::string DumpDesc::DumpHeader(std::string_view indent) const {
  const long n = static_cast<long>(dump_.size());
  std::string s;
  s.reserve(2 * indent.size() + 2 * name_.size() + 2 * dump_.size() + 64);
  s.append(indent).append(name_).append(": ");
  AppendHex(s, dump_);
  s.append(" - size ").append(std::to_string(n)).push_back('\n');
  // "dump" and its blanks take the width of the hex text (at least one blank).
  s.append(indent).append(offssize_).append(": dump");
  // The 4 is the length of "dump". Ten bytes make 20 hex digits, so 16 blanks follow the word; two
  // bytes would give 0 and are raised to 1.
  s.append(static_cast<std::size_t>(std::max(1L, std::labs(2 * n - 4))), ' ');
  s.append(" - description\n");
  return s;
}

// Each block line repeats the dump's width, with dots for the bytes outside the block. In a 4-byte
// dump, block 1 to 3 prints two dots, four hex digits and two dots.
std::string DumpDesc::Dump(std::string_view indent) const {
  std::string s = DumpHeader(indent);
  const long total = static_cast<long>(dump_.size());
  for (const DumpBlock& b : blocks_) {
    // Blocks normally lie within the dump; one that does not shows the bytes it has, padded
    // with zeros to its size.
    const long begin = std::clamp<long>(b.Begin, 0, total);
    const long end = std::clamp<long>(b.End, begin, total);
    const long size = std::max<long>(0, static_cast<long>(b.End) - b.Begin);
    s.append(indent).append(static_cast<std::size_t>(offssizepad_), ' ');
    // The second number is the size, as the "offs.size" heading says, whereas DumpBlock::String
    // prints the end.
    s.append(Sprintf("%04x.%04x: ", b.Begin, b.End - b.Begin));
    s.append(static_cast<std::size_t>(2 * begin), '.');
    // The zeros come before the bytes that exist. In a 4-byte dump, block 2 to 6 has size 4 but
    // only 2 bytes, so four zeros precede four hex digits.
    if (2 * (end - begin) < 2 * size) s.append(static_cast<std::size_t>(2 * size - 2 * (end - begin)), '0');
    AppendHex(s, std::span<const std::uint8_t>(dump_).subspan(begin, end - begin));
    s.append(static_cast<std::size_t>(2 * std::max<long>(0, total - std::max<long>(b.End, 0))), '.');
    s.append(" - ").append(b.Key).append(": ").append(b.Value).push_back('\n');
  }
  return s;
}

// Checks a range and returns a view into the dump, not a copy; a later Read or Write can move the
// storage and leave the view dangling. A range past the end gives ErrEOF, even when it is also
// smaller than min_size.
errors::Result<std::span<const std::uint8_t>> DumpDesc::Range(const DumpRange& r, int min_size,
                                                              std::string_view key) const {
  if (r.Offset < 0 || r.Size < 0) return errors::Errorf("bad dump range %v.%v of %v", r.Offset, r.Size, key);
  // Added in 64 bits, since a large offset plus a size could overflow int.
  if (static_cast<std::int64_t>(r.Offset) + r.Size > static_cast<std::int64_t>(dump_.size())) return ErrEOF();
  if (r.Size < min_size) {
    return errors::Errorf("dump range size %v of %v is too small, %v expected", r.Size, key, min_size);
  }
  return std::span<const std::uint8_t>(dump_).subspan(static_cast<std::size_t>(r.Offset),
                                                       static_cast<std::size_t>(r.Size));
}

errors::Result<std::span<const std::uint8_t>> DumpDesc::ReadBytes(DumpRange r, std::string key, int shown) {
  auto b = TRY(Range(r, 0, key));
  std::string text;
  if (!b.empty() && shown > 0) {
    // With shown 2, the bytes 01020304 appear as "0102..."; with shown 0 the text stays empty. The
    // returned view covers the full range either way.
    if (static_cast<std::size_t>(shown) < b.size()) {
      AppendHex(text, b.first(static_cast<std::size_t>(shown)));
      text += "...";
    } else {
      AppendHex(text, b);
    }
  }
  Add(r.Offset, r.Offset + r.Size, std::move(key), std::move(text));
  return b;
}

errors::Result<std::uint64_t> DumpDesc::ReadBCD8(DumpRange r, std::string key) {
  // No minimum is set here, so a wrong size is left to NewBCD8 to judge. A failure returns before
  // Add, and no block is recorded.
  auto b = TRY(Range(r, 0, key));
  const bcd::BCD8 v = TRY(bcd::NewBCD8(b));
  Add(r.Offset, r.Offset + r.Size, std::move(key), v.String());
  return v.ToLong();
}

errors::Result<std::chrono::sys_seconds> DumpDesc::ReadBCD8Time(DumpRange r, std::string key) {
  auto b = TRY(Range(r, 0, key));
  const auto t = TRY(bcd::UnpackTime(b));
  // Only the text is in the machine's local time zone; the returned value is a point in system
  // time.
  Add(r.Offset, r.Offset + r.Size, std::move(key), LocalTimeText(t));
  return t;
}

errors::Result<std::uint8_t> DumpDesc::ReadByte(DumpRange r, std::string key) {
  // A longer range is accepted: the block covers all of it, but the value comes from its first
  // byte.
  auto b = TRY(Range(r, 1, key));
  Add(r.Offset, r.Offset + r.Size, std::move(key), std::to_string(b[0]));
  return b[0];
}

errors::Result<std::uint16_t> DumpDesc::ReadShort(DumpRange r, std::string key) {
  auto b = TRY(Range(r, 2, key));
  // Most significant byte first: 01 02 gives 258.
  const auto v = static_cast<std::uint16_t>(b[0] << 8 | b[1]);
  Add(r.Offset, r.Offset + r.Size, std::move(key), std::to_string(v));
  return v;
}

// The source size is fixed here, so bytes appended to the dump later are not taken for input by
// ReadBlock.
DumpDescBytesReader::DumpDescBytesReader(std::string_view title, std::span<const std::uint8_t> b)
    : DumpDesc(title, b), source_size_(b.size()) {}

errors::Result<> DumpDescBytesReader::ReadBlock(int size, std::string key, const Describe& describe) {
  if (size < 0) return errors::Errorf("bad block size %v of %v", size, key);
  const auto pos = static_cast<std::size_t>(ofs_);
  // With 10 source bytes, offset 10 gives ErrEOF, even for size 0, while size 4 at offset 8 gives
  // ErrUnexpectedEOF.
  if (pos >= source_size_) return ErrEOF();
  if (static_cast<std::size_t>(size) > source_size_ - pos) return ErrUnexpectedEOF();
  // A copy: `describe` may be anything, and the dump may grow while it runs.
  const std::vector<std::uint8_t> block(Bytes().begin() + static_cast<std::ptrdiff_t>(pos),
                                        Bytes().begin() + static_cast<std::ptrdiff_t>(pos) + size);
  // If describe fails, no block is added and the offset stays, so the same bytes can be read
  // again.
  std::string text = TRY(describe(block));
  Add(ofs_, ofs_ + size, std::move(key), std::move(text));
  ofs_ += size;
  return {};
}

errors::Result<> DumpDescBytesReader::ReadBlock2(int size, std::string key, std::string value) {
  // Capturing value by reference is enough because ReadBlock calls the lambda before it returns.
  return ReadBlock(size, std::move(key), [&](std::span<const std::uint8_t>) -> errors::Result<std::string> {
    return value;
  });
}

}  // namespace orvane::common::lib::codec
