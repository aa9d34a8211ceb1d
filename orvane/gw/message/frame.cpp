/*
 * Turns a TLV value into a checksummed frame and back. Write and BuildFrame reach the same bytes
 * by two routes: Write passes the record's fields through a checksumming writer, while BuildFrame
 * lets a callback append elements behind reserved room and fills in the head afterwards. Read
 * sends the header and value through a checksumming reader, takes the value in steps with
 * ReadAppend, and compares the result with the four bytes that follow.
 */
#include "orvane/gw/message/frame.h"

#include <algorithm>
#include <array>

#include "orvane/common/lib/codec/crc32.h"
#include "orvane/common/lib/tlv/tlv.h"

namespace orvane::gw::message {
namespace {

namespace codec = ::orvane::common::lib::codec;
namespace tlv = ::orvane::common::lib::tlv;

// Keeps the header bytes that the TLV header reader takes off the stream.
struct HeaderCopy {
  std::array<std::uint8_t, tlv::kMaxHeaderSize> bytes{};
  std::size_t size = 0;

  void Write(std::span<const std::uint8_t> b) {
    for (std::uint8_t v : b) {
      // The size reached here is also what Read adds to its byte count, so a header that fails to
      // parse is still counted.
      if (size < bytes.size()) bytes[size++] = v;
    }
  }
  std::span<const std::uint8_t> Bytes() const { return {bytes.data(), size}; }
};

}  // namespace

template <std::uint8_t V>
codec::IOResult BasicMessage<V>::Write(codec::Writer& w) {
  TlvSize = static_cast<int>(TlvBody.size());
  auto size = tlv::SizeBytes(static_cast<std::int64_t>(TlvBody.size()));
  if (!size) return {0, std::move(size).error()};

  // The frame is assembled first, so that it goes to `w` in one write.
  codec::BufferWriter frame;
  frame.Bytes.reserve(2 + size->size() + TlvBody.size() + 4);
  codec::CRC32Writer crc(frame);
  const std::uint8_t head[2] = {Version, TlvTag};
  crc.Write(head);
  crc.Write(*size);
  crc.Write(TlvBody);
  // Taken once head, length and value have passed through in wire order; the sum itself then goes
  // straight to the frame, outside what it covers.
  const auto sum = crc.Sum();
  Crc32.assign(sum.begin(), sum.end());
  frame.Write(sum);
  return w.Write(frame.Bytes);
}

errors::Result<EncodedFrame> BuildFrame(std::uint8_t version, std::uint8_t tag, std::size_t size_hint,
                                        const std::function<void(tlv::Builder&)>& build) {
  // Room in front for the head (version, tag, up to three length bytes); the head is written
  // right-aligned into it once the value's length is known.
  constexpr std::size_t kRoom = 2 + 3;
  std::vector<std::uint8_t> buf;
  buf.reserve(kRoom + size_hint + 4);
  buf.resize(kRoom);
  tlv::Builder b(std::move(buf));
  build(b);
  buf = TRY(std::move(b).Finish());
  const std::size_t n = buf.size() - kRoom;
  // Fails for a value too long for three length bytes, which also keeps the subtraction for Begin
  // from going below zero.
  const auto size = TRY(tlv::SizeBytes(static_cast<std::int64_t>(n)));
  EncodedFrame f;
  // An 8-byte value has one length byte, so Begin is 5 - 2 - 1 = 2 and the first two buffer bytes
  // stay unused; with three length bytes Begin is 0.
  f.Begin = kRoom - 2 - size.size();
  buf[f.Begin] = version;
  buf[f.Begin + 1] = tag;
  std::copy(size.begin(), size.end(), buf.begin() + static_cast<std::ptrdiff_t>(f.Begin + 2));
  const auto sum = codec::CRC32Bytes(
      codec::UpdateCRC32C(0, std::span<const std::uint8_t>(buf).subspan(f.Begin)));
  buf.insert(buf.end(), sum.begin(), sum.end());
  f.Buffer = std::move(buf);
  return f;
}

codec::IOResult ReadAppend(codec::Reader& r, std::size_t n, std::vector<std::uint8_t>& out) {
  std::array<std::uint8_t, kReadStep> step;
  std::size_t done = 0;
  while (done < n) {
    const auto chunk = std::span(step).first(std::min(step.size(), n - done));
    auto [k, err] = codec::ReadFull(r, chunk);
    k = std::min(k, chunk.size());
    // For a large n the first step of 16384 bytes asks for just that, the second for 32768 and the
    // third for 65536.
    if (out.capacity() - out.size() < k) {
      // Doubling, but never past what is still announced.
      out.reserve(std::max(out.size() + k, std::min(2 * out.capacity(), out.size() + (n - done))));
    }
    // Bytes that came before an error are appended too, so the caller sees all that arrived.
    out.insert(out.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(k));
    done += k;
    if (!err.IsNil()) {
      if (done > 0 && errors::Is(err, codec::ErrEOF)) err = codec::ErrUnexpectedEOF();
      return {done, std::move(err)};
    }
  }
  return {done, errors::Error()};
}

template <std::uint8_t V>
codec::IOResult BasicMessage<V>::Read(codec::Reader& r, int max_size, bool version_already_read) {
  std::size_t count = 0;
  if (version_already_read) {
    count = 1;
  } else {
    std::uint8_t got = 0;
    auto [n, err] = codec::ReadFull(r, {&got, 1});
    if (!err.IsNil()) return {n, std::move(err)};
    count = 1;
    if (got != Version) {
      return {count, errors::Errorsf(ErrUnsupportedVersion(), "got message version %v, expected %v", got, Version)};
    }
  }

  // The version byte was taken from the bare stream, here or by the caller, so it is fed to the
  // checksum by hand.
  codec::CRC32Reader crc(r, {&Version, 1});
  HeaderCopy header;
  auto h = tlv::ReadHeader(crc, header);
  count += header.size;
  if (!h) return {count, errors::Errorsf(h.error(), "failed to read tlv struct header")};
  TlvTag = h->Tag;
  TlvSize = static_cast<int>(h->Length);

  if (max_size > 0 && TlvSize > max_size) {
    return {count, errors::Errorsf(ErrTooBigTlvDataSize(), "tlv size is %v bytes, %v bytes or less expected", TlvSize,
                                   max_size)};
  }

  TlvBody.clear();
  {
    auto [n, err] = ReadAppend(crc, static_cast<std::size_t>(TlvSize), TlvBody);
    count += n;
    if (!err.IsNil()) return {count, errors::Errorsf(err, "failed to read tlv struct body")};
  }
  const auto sum = crc.Sum();
  Crc32.assign(sum.begin(), sum.end());

  std::array<std::uint8_t, 4> received{};
  // Read from the bare stream, since the trailer is not covered by the sum.
  auto [n, err] = codec::ReadFull(r, received);
  count += n;
  if (!err.IsNil()) return {count, errors::Errorsf(err, "failed to read crc32")};
  if (received != sum) {
    return {count, errors::Errorsf(ErrBadMessageCRC32(), "got crc32 %x, but %x calculated", received, Crc32)};
  }
  return {count, errors::Error()};
}

template struct BasicMessage<6>;
template struct BasicMessage<5>;

}  // namespace orvane::gw::message
