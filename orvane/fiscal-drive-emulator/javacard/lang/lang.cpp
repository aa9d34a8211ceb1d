#include "orvane/fiscal-drive-emulator/javacard/lang/lang.h"

#include <execinfo.h>

#include <cstdlib>

namespace orvane::fiscal_drive_emulator::javacard::lang {

CallStack CallStack::Capture() {
  CallStack s;
  s.n_ = backtrace(s.frames_, static_cast<int>(std::size(s.frames_)));
  return s;
}

std::string CallStack::String() const {
  std::string out;
  char** symbols = backtrace_symbols(frames_, n_);
  for (int i = 0; i < n_; i++) {
    out += ::orvane::common::lib::format::Sprintf("#%d %s\n", i, symbols != nullptr ? symbols[i] : "?");
  }
  std::free(symbols);
  return out;
}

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
