/*
 * Implements raising and the range checks of card code. The checks test a range with Fits and
 * raise through Raise, whose Failure captures the call stack as it is built. Only addresses are
 * stored then; String looks up the frame names later.
 */
#include "orvane/fiscal-drive-emulator/javacard/lang/lang.h"

#include "orvane/common/lib/stacktrace/stacktrace.h"

namespace orvane::fiscal_drive_emulator::javacard::lang {

namespace stacktrace = ::orvane::common::lib::stacktrace;

[[gnu::noinline]] CallStack CallStack::Capture() {
  CallStack s;
  // n_ is the number of valid entries in frames_; String reads no further.
  s.n_ = stacktrace::Capture(s.frames_);
  return s;
}

std::string CallStack::String() const {
  std::string out;
  int i = 0;
  for (const stacktrace::Frame& f : stacktrace::Frames(std::span<const std::uintptr_t>(frames_, n_))) {
    if (!f.File.empty()) {
      out += ::orvane::common::lib::format::Sprintf("#%d %s %s:%d\n", i++, f.Function, f.File, f.Line);
    } else {
      out += ::orvane::common::lib::format::Sprintf("#%d %s pc=0x%x\n", i++, f.Function,
                                                    static_cast<std::uint64_t>(f.PC));
    }
  }
  return out;
}

void Raise(std::string_view text) { throw Failure(std::string(text)); }

void CheckBounds(std::span<const std::uint8_t> array, int off, int n) {
  if (!Fits(array.size(), off, n)) Raise(kIndexOutOfBounds);
}

void CheckRange(std::span<const std::uint8_t> array, int off, int n) {
  if (!Fits(array.size(), off, n)) {
    // Offset 60 and length 5 in a 64-byte array give "[60:65] with length 64".
    Raisef("slice bounds out of range [%d:%d] with length %d", off, off + n, array.size());
  }
}

void CheckIndex(std::size_t size, int i) {
  if (i < 0 || static_cast<std::size_t>(i) >= size) Raisef("index out of range [%d] with length %d", i, size);
}

}  // namespace orvane::fiscal_drive_emulator::javacard::lang
