/*
 * Compares byte ranges and makes transient arrays for the applet, leaving range checks to lang and
 * memory accounting to the budgets in mem.
 */
#include "orvane/fiscal-drive-emulator/javacard/framework/framework.h"

#include "orvane/fiscal-drive-emulator/mem/mem.h"

namespace orvane::fiscal_drive_emulator::javacard::framework {

std::int8_t ArrayCompare(std::span<const std::uint8_t> src, std::int16_t srcOff, std::span<const std::uint8_t> dest,
                         std::int16_t destOff, std::int16_t length) {
  // Both ranges are checked before a byte is read, so a bad range raises even if an earlier byte
  // differs.
  lang::CheckBounds(src, srcOff, length);
  lang::CheckBounds(dest, destOff, length);
  for (int i = 0; i < length; i++) {
    const std::uint8_t a = src[srcOff + i];
    const std::uint8_t b = dest[destOff + i];
    if (a != b) return a < b ? -1 : 1;
  }
  return 0;
}

Bytes MakeTransientByteArray(std::int16_t length, std::uint8_t event) {
  if (event != 0) return mem::RAM().New(length);
  return mem::NVM().New(length);
}

}  // namespace orvane::fiscal_drive_emulator::javacard::framework
