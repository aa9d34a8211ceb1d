// Byte-stream interfaces of the message codecs and their tees.
//
// A read or write reports (count, error) together, as a stream does: a read may deliver some
// bytes and then fail, so the count is meaningful even with an error. The end of a stream is
// the error `ErrEOF` ("EOF"), reported by a read that delivers no byte; a stream that ends in
// the middle of something a reader needs whole gives `ErrUnexpectedEOF` ("unexpected EOF").
// Both are recognised with errors::Is (by text, so any "EOF" reason matches).
//
// These shapes fit tlv::ReadHeader directly (its reader and copy-writer parameters).
//
// Thread safety: a stream object belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "orvane/common/lib/errors/errors.h"

namespace orvane::common::lib::codec {

// The end of the stream: no more bytes.
inline const errors::ErrorFactory ErrEOF = errors::ErrorMessage("EOF");
// The stream ended inside a value that has to be read whole.
inline const errors::ErrorFactory ErrUnexpectedEOF = errors::ErrorMessage("unexpected EOF");
// A source kept answering reads with neither bytes nor an error.
inline const errors::ErrorFactory ErrNoProgress =
    errors::ErrorMessage("multiple Read calls return no data or error");

// Count and error of one read or write.
using IOResult = std::pair<std::size_t, errors::Error>;

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to buf.size() bytes into buf; returns how many and, when it delivered fewer than
  // asked for and cannot go on, why (ErrEOF at the end of the stream). A read of 0 bytes with
  // no error means nothing for now.
  virtual IOResult Read(std::span<std::uint8_t> buf) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes b; a count below b.size() comes with an error.
  virtual IOResult Write(std::span<const std::uint8_t> b) = 0;
};

// Reads until buf is full. Returns buf.size() and no error, or the count read and: ErrEOF when
// the stream ended before any byte, ErrUnexpectedEOF when it ended after some, the source's own
// error otherwise, ErrNoProgress after 100 reads in a row that gave nothing.
IOResult ReadFull(Reader& r, std::span<std::uint8_t> buf);

// A reader over bytes it does not own (they must outlive it).
class BytesReader : public Reader {
 public:
  explicit BytesReader(std::span<const std::uint8_t> b) : b_(b) {}
  IOResult Read(std::span<std::uint8_t> buf) override;
  // The bytes not read yet.
  std::size_t Len() const { return b_.size() - pos_; }

 private:
  std::span<const std::uint8_t> b_;
  std::size_t pos_ = 0;
};

// A writer that appends to a byte vector it owns.
class BufferWriter : public Writer {
 public:
  IOResult Write(std::span<const std::uint8_t> b) override;
  std::vector<std::uint8_t> Bytes;
};

}  // namespace orvane::common::lib::codec
