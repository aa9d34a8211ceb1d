// Annotated byte dumps: a record of every byte that passed (or that a record was decoded from)
// and of named byte ranges with a text for each, rendered as an aligned table for developers.
//
// Text layout (P the indent, N the number of dumped bytes, n a block's size):
//
//   P + title right-aligned to 32 + ": " + all bytes in lower-case hex + " - size " + N
//   P + "offs.size" right-aligned to the title's width + ": dump" + max(1, |2N-4|) blanks
//     + " - description"
//   per block: P + blanks up to the column title + begin "." n, four lower-case hex digits each,
//     + ": " + ".." per byte before the block + the block's bytes in hex + ".." per byte after
//     + " - " + key + ": " + value
//
// so the hex of every block stands under the same bytes of the header's hex. Example (title "T",
// bytes 01 02 03, one block 0..1 with key "Tag" and value "1", no indent):
//
//                                T: 010203 - size 3
//                        offs.size: dump   - description
//                        0000.0001: 01.... - Tag: 1
//
// Ownership and lifetime: a `DumpDesc` owns its bytes and blocks and only grows; the views that
// `ReadBytes` returns point into its bytes and stay valid until bytes are appended (Read, Write).
// The underlying reader or writer of a tee is not owned and must outlive it.
// Thread safety: none; a dump belongs to the one message being read or written.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvane/common/lib/codec/stream.h"
#include "orvane/common/lib/errors/errors.h"

namespace orvane::common::lib::codec {

// Width the title is right-aligned to (at least 9, the width of "offs.size").
inline constexpr int kDumpTitleWidth = 32;

// A named byte range [Begin, End) of a dump with its description.
struct DumpBlock {
  int Begin = 0;
  int End = 0;
  std::string Key;
  std::string Value;

  // "%04x.%04x - %v: %v" of Begin, End, Key, Value.
  std::string String() const;
};

inline DumpBlock NewDumpBlock(int begin, int end, std::string key, std::string value) {
  return DumpBlock{begin, end, std::move(key), std::move(value)};
}

// A range of the dump bytes: offset and size.
struct DumpRange {
  int Offset = 0;
  int Size = 0;
};

class DumpDesc : public Reader, public Writer {
 public:
  // A dump titled `title` starting with `initial`; reading and writing go to `reader`/`writer`
  // when given.
  DumpDesc(std::string_view title, std::span<const std::uint8_t> initial, Reader* reader = nullptr,
           Writer* writer = nullptr);

  // One read from the underlying reader; the bytes it delivered are appended to the dump. Its
  // count and error are returned (ErrEOF when the dump has no reader).
  IOResult Read(std::span<std::uint8_t> buf) override;
  // Appends b to the dump, then writes it to the underlying writer and returns its count and
  // error (all of b and no error when the dump has no writer).
  IOResult Write(std::span<const std::uint8_t> b) override;

  void AddBlock(DumpBlock b) { blocks_.push_back(std::move(b)); }
  void Add(int begin, int end, std::string key, std::string value) {
    blocks_.push_back(NewDumpBlock(begin, end, std::move(key), std::move(value)));
  }

  // The two header lines, each starting with `indent`.
  std::string DumpHeader(std::string_view indent) const;
  // The header lines and one line per block, each starting with `indent`.
  std::string Dump(std::string_view indent) const;

  // Range readers: each reads its range of the dump bytes, records a block {o, o+n, key,
  // description} and returns the value. A range outside the dump gives ErrEOF; a range too
  // short for its value, or with a negative offset or size, gives an error; nothing is
  // recorded on failure.
  //
  // The bytes (a view into the dump); described by their lower-case hex, cut to the first
  // `shown` bytes and "..." when shown < n, empty when n = 0 or shown <= 0.
  errors::Result<std::span<const std::uint8_t>> ReadBytes(DumpRange r, std::string key, int shown);
  // A packed-decimal number of at most 8 bytes (bcd::NewBCD8, digits checked); described in
  // decimal.
  errors::Result<std::uint64_t> ReadBCD8(DumpRange r, std::string key);
  // A packed time (bcd::UnpackTime); described as "2006-01-02 15:04:05" in local time.
  errors::Result<std::chrono::sys_seconds> ReadBCD8Time(DumpRange r, std::string key);
  // Byte o (n at least 1); described in decimal.
  errors::Result<std::uint8_t> ReadByte(DumpRange r, std::string key);
  // Bytes o and o+1 big-endian (n at least 2); described in decimal.
  errors::Result<std::uint16_t> ReadShort(DumpRange r, std::string key);

  const std::vector<std::uint8_t>& Bytes() const { return dump_; }
  const std::vector<DumpBlock>& Blocks() const { return blocks_; }

 private:
  errors::Result<std::span<const std::uint8_t>> Range(const DumpRange& r, int min_size, std::string_view key) const;

  std::string name_;
  std::vector<std::uint8_t> dump_;
  Reader* reader_;
  Writer* writer_;
  std::string offssize_;
  int offssizepad_;
  std::vector<DumpBlock> blocks_;
};

inline DumpDesc NewDumpDesc(std::string_view title, std::span<const std::uint8_t> initial) {
  return DumpDesc(title, initial);
}
inline DumpDesc NewDumpDescReader(std::string_view title, std::span<const std::uint8_t> initial, Reader& r) {
  return DumpDesc(title, initial, &r, nullptr);
}
inline DumpDesc NewDumpDescWriter(std::string_view title, std::span<const std::uint8_t> initial, Writer& w) {
  return DumpDesc(title, initial, nullptr, &w);
}

// Decodes a fixed layout block by block from the start of its bytes, describing each block as
// it goes. The dump (its methods are this reader's) starts with all the bytes.
class DumpDescBytesReader : public DumpDesc {
 public:
  DumpDescBytesReader(std::string_view title, std::span<const std::uint8_t> b);

  using Describe = std::function<errors::Result<std::string>(std::span<const std::uint8_t>)>;
  // Reads the next `size` bytes (ErrEOF at the end of the data, ErrUnexpectedEOF when fewer
  // remain), describes them with `describe` and records the block at the running offset, which
  // then grows by `size`. Errors of the read and of `describe` are returned and leave the
  // reader unchanged (the offset and the read position are one).
  errors::Result<> ReadBlock(int size, std::string key, const Describe& describe);
  // ReadBlock with a fixed description.
  errors::Result<> ReadBlock2(int size, std::string key, std::string value);

  int Offset() const { return ofs_; }

 private:
  std::size_t source_size_;  // the bytes given at creation (the source of ReadBlock)
  int ofs_ = 0;              // offset of the next block, and read position in them
};

inline DumpDescBytesReader NewDumpDescBytesReader(std::string_view title, std::span<const std::uint8_t> b) {
  return DumpDescBytesReader(title, b);
}

}  // namespace orvane::common::lib::codec
