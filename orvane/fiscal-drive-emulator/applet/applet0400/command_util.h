// Small pieces the applet's commands share: length and index checks, default tag lists, big-
// endian shorts and copies in plain arrays, the signature size and the answer container.
// Internal to the package.
//
// Thread safety: none; one card command at a time.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>

#include "orvane/common/lib/applet/applet0400/sw/sw.h"
#include "orvane/fiscal-drive-emulator/applet/applet0400/bufferable/bufferable.h"
#include "orvane/fiscal-drive-emulator/applet/applet0400/tlv/tlv.h"
#include "orvane/fiscal-drive-emulator/javacard/framework/framework.h"

namespace orvane::fiscal_drive_emulator::applet::applet0400 {
// The applet's status words, those its client names.
namespace sw = ::orvane::common::lib::applet::applet0400::sw;
}  // namespace orvane::fiscal_drive_emulator::applet::applet0400

namespace orvane::fiscal_drive_emulator::applet::applet0400::command {

using javacard::framework::APDU;
using javacard::framework::ISOException;

// Raises 6700 unless lc is n.
inline void RequireLength(std::int16_t lc, std::int16_t n) {
  if (lc != n) ISOException::throwIt(sw::SW_WRONG_LENGTH);
}

// P1 P2 as a big-endian int16 index.
inline std::int16_t Index(std::uint8_t p1, std::uint8_t p2) { return static_cast<std::int16_t>(p1 << 8 | p2); }

// The index of the information and file commands: bit 7 of P1 raises 9011.
inline std::int16_t CheckedIndex(std::uint8_t p1, std::uint8_t p2) {
  if ((p1 & 0x80) != 0) ISOException::throwIt(sw::INVALID_INDEX);
  return Index(p1, p2);
}

// Writes value big-endian at off; returns off + 2.
inline std::int16_t SetShort(std::span<std::uint8_t> b, std::int16_t off, std::int16_t value) {
  javacard::lang::CheckBounds(b, off, 2);
  b[off] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(value) >> 8);
  b[off + 1] = static_cast<std::uint8_t>(value);
  return static_cast<std::int16_t>(off + 2);
}

// The size of a drive signature.
inline constexpr std::int16_t SIGNATURE_SIZE = 64;

// Copies n bytes between plain arrays (ranges checked; overlap-safe).
inline void Copy(std::span<const std::uint8_t> src, std::int16_t srcOff, std::span<std::uint8_t> dst,
                 std::int16_t dstOff, std::int16_t n) {
  javacard::lang::CheckBounds(src, srcOff, n);
  javacard::lang::CheckBounds(dst, dstOff, n);
  bufferable::MoveBytes(dst.data() + dstOff, src.data() + srcOff, n);
}

// With Lc 0 the command's default tag list is written at off and its length becomes lc.
inline void DefaultTags(std::span<std::uint8_t> b, std::int16_t off, std::int16_t& lc,
                        std::initializer_list<std::uint8_t> tags) {
  if (lc != 0) return;
  javacard::lang::CheckBounds(b, off, static_cast<int>(tags.size()));
  for (std::uint8_t t : tags) b[off + lc++] = t;
}

// Wraps `n` content bytes of `content` in the container `tag` at offset 0 of the APDU buffer
// and declares it as the answer.
inline void AnswerContainer(APDU& apdu, std::uint8_t tag, std::span<const std::uint8_t> content, std::int16_t n) {
  const std::int16_t len = tlv::Write(apdu.GetBuffer(), 0, tag, content, 0, n);
  apdu.SetOutgoingAndSend(0, len);
}

// Answer containers.
inline constexpr std::uint8_t TAG_INFO = 0xA0;
inline constexpr std::uint8_t TAG_FISCAL_MEMORY_INFO = 0xA1;
inline constexpr std::uint8_t TAG_ZREPORT_INFO = 0xA2;
inline constexpr std::uint8_t TAG_RECEIPT_INFO = 0xA3;
inline constexpr std::uint8_t TAG_ZREPORT_FILE = 0xA4;
inline constexpr std::uint8_t TAG_RECEIPT_FILE = 0xA5;

}  // namespace orvane::fiscal_drive_emulator::applet::applet0400::command
