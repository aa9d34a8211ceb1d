#include "orvane/fiscal-drive-emulator/javacard/lang/lang.h"

namespace orvane::fiscal_drive_emulator::javacard::lang {

void Raise(std::string_view text) { throw Failure(std::string(text)); }

void CheckBounds(std::span<const std::uint8_t> array, int off, int n) {
  if (!Fits(array.size(), off, n)) Raise(kIndexOutOfBounds);
}

void CheckRange(std::span<const std::uint8_t> array, int off, int n) {
  if (!Fits(array.size(), off, n)) {
    Raisef("slice bounds out of range [%d:%d] with length %d", off, off + n, array.size());
  }
}

void CheckIndex(std::size_t size, int i) {
  if (i < 0 || static_cast<std::size_t>(i) >= size) Raisef("index out of range [%d] with length %d", i, size);
}

}  // namespace orvane::fiscal_drive_emulator::javacard::lang
