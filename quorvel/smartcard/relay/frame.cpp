#include "quorvel/smartcard/relay/frame.h"

namespace quorvel::smartcard::relay {

errors::Result<std::vector<std::uint8_t>> Encode(std::span<const std::uint8_t> payload) {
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
    if (errors::Is(err, codec::ErrEOF)) return codec::ErrUnexpectedEOF();
    return err;
  }
  return payload;
}

errors::Result<> Write(codec::Writer& w, std::span<const std::uint8_t> payload) {
  const auto frame = TRY(Encode(payload));
  if (auto [n, err] = w.Write(frame); !err.IsNil()) return err;
  return {};
}

}  // namespace quorvel::smartcard::relay
