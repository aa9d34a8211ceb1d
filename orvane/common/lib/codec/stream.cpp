/*
 * Fills a buffer from a stream that may deliver it in pieces, and provides in-memory ends for
 * reading and writing.
 */
#include "orvane/common/lib/codec/stream.h"

#include <algorithm>
#include <cstring>

namespace orvane::common::lib::codec {

IOResult ReadFull(Reader& r, std::span<std::uint8_t> buf) {
  std::size_t n = 0;
  int idle = 0;
  while (n < buf.size()) {
    auto [k, err] = r.Read(buf.subspan(n));
    // Keeps n within buf even if a reader reports more than the room left.
    k = std::min(k, buf.size() - n);
    n += k;
    // Tested before the error, so an error that arrives with the last needed byte is dropped.
    if (n == buf.size()) break;
    if (!err.IsNil()) {
      if (errors::Is(err, ErrEOF)) return {n, n == 0 ? err : ErrUnexpectedEOF()};
      return {n, std::move(err)};
    }
    if (k > 0) {
      idle = 0;
    } else if (++idle >= 100) {
      return {n, ErrNoProgress()};
    }
  }
  return {n, errors::Error()};
}

IOResult BytesReader::Read(std::span<std::uint8_t> buf) {
  if (pos_ >= b_.size()) return {0, ErrEOF()};
  const std::size_t k = std::min(buf.size(), b_.size() - pos_);
  // An empty buf gives 0 bytes and no error while bytes remain.
  if (k > 0) std::memcpy(buf.data(), b_.data() + pos_, k);
  pos_ += k;
  return {k, errors::Error()};
}

IOResult BufferWriter::Write(std::span<const std::uint8_t> b) {
  Bytes.insert(Bytes.end(), b.begin(), b.end());
  return {b.size(), errors::Error()};
}

}  // namespace orvane::common::lib::codec
