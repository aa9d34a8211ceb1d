// The card relay framing: how a card is lent over one TCP connection, spoken by the terminal
// layer's relay client and by both relay servers (the emulator and the card relay tool).
//
//   server -> client, once on accept:  L (1 byte), L bytes: the card's ATR
//   client -> server, per command:     M (1 byte), M bytes: one command APDU
//   server -> client, per command:     R (1 byte), R bytes: the whole response APDU
//
// Each length byte counts what follows, 0 to 255; nothing longer can be framed. There is no
// greeting, type, keep-alive or closing message: commands and answers strictly alternate and
// the client ends the exchange by closing the connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "orvane/common/lib/codec/stream.h"
#include "orvane/common/lib/errors/errors.h"

namespace quorvel::smartcard::relay {

namespace errors = ::orvane::common::lib::errors;
namespace codec = ::orvane::common::lib::codec;

// The longest payload of one frame.
inline constexpr std::size_t kMaxLength = 255;

// The frame of `payload` (length byte and payload, to be sent in one piece); a payload over
// 255 bytes fails with "card relay frame of %d bytes is too long, at most %d bytes".
errors::Result<std::vector<std::uint8_t>> Encode(std::span<const std::uint8_t> payload);

// Reads exactly one frame and returns its payload. A stream that ends before the length byte
// gives codec::ErrEOF; one that ends inside the frame codec::ErrUnexpectedEOF; any other
// failure is the stream's own error.
errors::Result<std::vector<std::uint8_t>> Read(codec::Reader& r);

// Reads frames off one stream, taking a frame's length byte and as much of its payload as has
// arrived in one read: a whole answer that is there costs one read. Bytes read past a frame
// (a peer that sent more than one) are kept for the next call, so the frames come out exactly
// as `Read` would give them. Errors as `Read`. Belongs to one task; `r` must outlive it.
class FrameReader {
 public:
  explicit FrameReader(codec::Reader& r) : r_(r) {}
  errors::Result<std::vector<std::uint8_t>> Next();

 private:
  codec::Reader& r_;
  // Room for a whole frame whatever is left over of the one before.
  std::uint8_t buf_[2 * (kMaxLength + 1)];
  std::size_t begin_ = 0, end_ = 0;
};

// Encodes `payload` and writes the frame with one write.
errors::Result<> Write(codec::Writer& w, std::span<const std::uint8_t> payload);

}  // namespace quorvel::smartcard::relay
