/*
 * Turns payloads into frames of one length byte plus data, and back. Encode and Write serve the
 * sending side; Read takes exactly one frame from a stream, while FrameReader reads ahead into a
 * buffer and carries surplus bytes over to its next call.
 */
#include "quorvel/smartcard/relay/frame.h"

#include <algorithm>

namespace quorvel::smartcard::relay {

errors::Result<std::vector<std::uint8_t>> Encode(std::span<const std::uint8_t> payload) {
  // Without this check the cast below would wrap: 256 bytes would be announced as 0.
  if (payload.size() > kMaxLength) {
    return errors::Errorf("card relay frame of %d bytes is too long, at most %d bytes", payload.size(), kMaxLength);
  }
  std::vector<std::uint8_t> out;
  out.reserve(payload.size() + 1);
  out.push_back(static_cast<std::uint8_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

errors::Result<std::vector<std::uint8_t>> Read(codec::Reader& r) {
  std::uint8_t len = 0;
  if (auto [n, err] = codec::ReadFull(r, std::span(&len, 1)); !err.IsNil()) return err;
  std::vector<std::uint8_t> payload(len);
  if (auto [n, err] = codec::ReadFull(r, payload); !err.IsNil()) {
    // The length byte has already arrived, so an end here cuts a frame and must not pass for a
    // clean close.
    if (errors::Is(err, codec::ErrEOF)) return codec::ErrUnexpectedEOF();
    return err;
  }
  return payload;
}

errors::Result<std::vector<std::uint8_t>> FrameReader::Next() {
  if (begin_ > 0) {
    std::copy(buf_ + begin_, buf_ + end_, buf_);
    end_ -= begin_;
    begin_ = 0;
  }
  auto whole = [this] { return end_ >= 1 && end_ >= 1 + std::size_t{buf_[0]}; };
  for (int idle = 0; !whole();) {
    // There is always room: an incomplete frame holds under 256 of the 512 bytes.
    auto [n, err] = r_.Read(std::span(buf_ + end_, sizeof buf_ - end_));
    n = std::min(n, sizeof buf_ - end_);
    end_ += n;
    // Checked before the error, so a frame delivered together with an error is still returned.
    if (whole()) break;
    if (!err.IsNil()) {
      if (end_ > 0 && errors::Is(err, codec::ErrEOF)) return codec::ErrUnexpectedEOF();
      return err;
    }
    // A stream that keeps delivering nothing, without an error, ends as ReadFull ends it.
    if (n > 0) {
      idle = 0;
    } else if (++idle >= 100) {
      return codec::ErrNoProgress();
    }
  }
  const std::size_t len = buf_[0];
  std::vector<std::uint8_t> payload(buf_ + 1, buf_ + 1 + len);
  begin_ = 1 + len;
  return payload;
}

errors::Result<> Write(codec::Writer& w, std::span<const std::uint8_t> payload) {
  const auto frame = TRY(Encode(payload));
  if (auto [n, err] = w.Write(frame); !err.IsNil()) return err;
  return {};
}

}  // namespace quorvel::smartcard::relay
