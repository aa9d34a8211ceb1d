// The frame of operator wire messages of formats 5 and 6, and the sentinel reasons of the
// message codecs.
//
// A frame carries exactly one TLV record between the device's exchange client and the
// operator's gateway, one frame per direction on a TCP connection:
//
//   offset      size  content
//   0           1     version: 6 (Message6) or 5 (Message5)
//   1           1     TLV tag: RequestTag 0x8A (device to operator) or ResponseTag 0x8B
//   2           k     TLV length L, k = 1..3 bytes of 7-bit groups, lowest group first, bit 7
//                     set on every length byte but the last (0 = 00, 127 = 7F, 128 = 80 01,
//                     the largest 2,097,151 = FF FF 7F)
//   2+k         L     TLV value: the record's child elements
//   2+k+L       4     CRC-32C of every byte before it, most significant byte first
//
// An empty response frame of format 6 is 06 8B 00 E3 E5 C4 B5. The frame checks nothing of the
// value, not even the tag: whoever reads a frame checks the tag it expects.
//
// Thread safety: a frame record belongs to one task; Read and Write keep nothing between calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "orvane/common/lib/codec/stream.h"
#include "orvane/common/lib/errors/errors.h"
#include "orvane/common/lib/tlv/tlv.h"

namespace orvane::gw::message {

namespace errors = ::orvane::common::lib::errors;
namespace codec = ::orvane::common::lib::codec;
namespace tlv = ::orvane::common::lib::tlv;

inline constexpr std::uint8_t RequestTag = 0x8A;
inline constexpr std::uint8_t ResponseTag = 0x8B;

// The version byte of a received frame is not the expected one.
inline const errors::ErrorFactory ErrUnsupportedVersion = errors::ErrorMessage("unsupported version");
// The announced TLV length exceeds the reader's cap.
inline const errors::ErrorFactory ErrTooBigTlvDataSize = errors::ErrorMessage("too big tlv data size");
// The received checksum differs from the one computed over the received bytes.
inline const errors::ErrorFactory ErrBadMessageCRC32 = errors::ErrorMessage("bad message crc32");
// A record misses a required field or a field value has a wrong length.
inline const errors::ErrorFactory ErrBadMessageTlvSyntax = errors::ErrorMessage("bad message tlv syntax");

// One frame. Message6 and Message5 are the same record and behave identically; only the
// version byte they start out with differs (any value put into Version is used as it stands).
template <std::uint8_t DefaultVersion>
struct BasicMessage {
  // Sent by Write; Read compares the received byte with it.
  std::uint8_t Version = DefaultVersion;
  // Tag of the one TLV.
  std::uint8_t TlvTag = 0;
  // Length of the TLV value; set by Write from TlvBody, by Read from the received header.
  int TlvSize = 0;
  // The TLV value.
  std::vector<std::uint8_t> TlvBody;
  // The CRC-32C this side computed over the frame (never the received one); 4 bytes after a
  // Write, or after a Read that got as far as the checksum.
  std::vector<std::uint8_t> Crc32;

  // Sends one frame of Version, TlvTag and TlvBody in a single write to `w`; sets TlvSize and
  // Crc32. A TlvBody longer than 2,097,151 bytes cannot be framed: nothing is written and the
  // error is "illegal size value %v". Otherwise the result is the writer's.
  codec::IOResult Write(codec::Writer& w);

  // Takes exactly one frame off `r` (nothing after it). When `version_already_read` is true the
  // caller has taken the version byte off the stream already (and found it equal to Version);
  // it is counted as read. `max_size` > 0 caps the TLV length (a length equal to it is
  // accepted); 0 or less means no cap beyond the header's own 2,097,151. A length above the
  // cap is refused after the header, before any value byte is read. The value is taken in
  // steps (ReadAppend), so the memory it holds follows the bytes received, never the length
  // announced.
  //
  // The count is the number of frame bytes taken off the stream (plus 1 with
  // `version_already_read`), also on failure; after a whole frame it is the frame's length.
  // Failures:
  //   stream ends or fails before the version byte  the stream's error, unwrapped (codec::ErrEOF)
  //   version byte differs      ErrUnsupportedVersion, "got message version %v, expected %v"
  //   header cut short or bad   the header error, "failed to read tlv struct header"
  //   length above the cap      ErrTooBigTlvDataSize, "tlv size is %v bytes, %v bytes or less expected"
  //   value cut short           the stream's error, "failed to read tlv struct body"
  //   checksum cut short        the stream's error, "failed to read crc32"
  //   checksum differs          ErrBadMessageCRC32, "got crc32 %x, but %x calculated"
  // After a failure the fields hold what was read so far.
  codec::IOResult Read(codec::Reader& r, int max_size, bool version_already_read);
};

using Message6 = BasicMessage<6>;
using Message5 = BasicMessage<5>;

extern template struct BasicMessage<6>;
extern template struct BasicMessage<5>;

// The most bytes ReadAppend takes off a stream in one step.
inline constexpr std::size_t kReadStep = 16 << 10;

// Reads exactly `n` bytes of `r` and appends them to `out`, in steps of at most kReadStep bytes
// each read whole (codec::ReadFull) before it is appended: `out` grows with the bytes that
// arrived, its capacity never above twice what it holds nor above the `n` announced, so a peer
// that announces much and sends little costs little. Returns the bytes appended and, when the
// stream ends or fails first, its error: codec::ErrUnexpectedEOF once some byte was appended
// (codec::ErrEOF when none was), the stream's own error otherwise. `r` may be a CRC tee
// (codec::CRC32Reader): each step passes through it whole.
codec::IOResult ReadAppend(codec::Reader& r, std::size_t n, std::vector<std::uint8_t>& out);

// A frame built in place, ready to be sent (in one write) as often as needed.
struct EncodedFrame {
  std::vector<std::uint8_t> Buffer;  // the frame starts at Begin
  std::size_t Begin = 0;
  std::span<const std::uint8_t> Bytes() const { return std::span(Buffer).subspan(Begin); }
};

// The frame of `version` and `tag` whose TLV value are the elements `build` appends, built in
// one buffer: every value byte is copied once, from its record into the frame. `size_hint`
// (the expected size of the value) lets the buffer be taken once. The bytes equal those that
// BasicMessage::Write sends for the same value; a value longer than 2,097,151 bytes fails
// with "illegal size value %v", as any failure of `build` fails the frame.
errors::Result<EncodedFrame> BuildFrame(std::uint8_t version, std::uint8_t tag, std::size_t size_hint,
                                        const std::function<void(tlv::Builder&)>& build);

}  // namespace orvane::gw::message
