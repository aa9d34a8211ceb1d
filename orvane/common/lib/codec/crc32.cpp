/*
 * The writing tee sums bytes before passing them on; the reading tee sums only after the buffer
 * was filled.
 */
#include "orvane/common/lib/codec/crc32.h"

namespace orvane::common::lib::codec {

IOResult CRC32Writer::Write(std::span<const std::uint8_t> b) {
  crcer_ = UpdateCRC32C(crcer_, b);
  return w_->Write(b);
}

IOResult CRC32Reader::Read(std::span<std::uint8_t> buf) {
  auto res = ReadFull(*r_, buf);
  if (res.second.IsNil()) crcer_ = UpdateCRC32C(crcer_, buf);
  return res;
}

}  // namespace orvane::common::lib::codec
