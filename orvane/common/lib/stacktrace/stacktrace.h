// The calling thread's stack as text: function names with source file and line.
//
// A stack is taken in two steps. `Capture` only walks the stack with the unwinder (no lock, no
// allocation), cheap enough to run wherever something is raised. `Frames` and `Render` name the
// captured addresses: those of the executable from its own symbol table and DWARF line tables
// (debuginfo.h: the calls inlined at an address, then the function holding them, whose
// qualified name the symbol table gives), those of shared libraries by their dynamic symbols,
// without lines.
//
// Nothing is read before the first naming: then, under the one process-wide naming lock, the
// executable's two small indexes are read (its function symbols and the address ranges of its
// compilation units, about 16 bytes a function), and each address not named before is looked
// up in the one compilation unit that holds it, with the file mapped for that naming only. The
// frames of the addresses named are kept (up to 1 MiB, then forgotten at once), so a burst of
// the same failure names its stack once. The memory naming holds is thus the two indexes and
// that cache, whatever the program's size or the concurrency; a stack is cut at `kMaxFrames`
// frames.
//
// Thread safety: every function may be called from any thread at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace orvane::common::lib::stacktrace {

// At most this many frames are captured and named (a runaway recursion stays bounded).
inline constexpr std::size_t kMaxFrames = 128;

// One named frame. An address yields its inlined calls first and the function holding them last.
struct Frame {
  std::uintptr_t PC = 0;
  std::string Function;  // demangled; "??" when unknown
  std::string File;      // lexically cleaned source path; "" when the address has no line information
  int Line = 0;
};

// Writes the addresses of the calls on the stack into `pcs`, from the caller of `Capture`
// outward, `skip` more frames dropped; each address lies inside its call instruction. Returns
// how many were written (at most `pcs.size()`).
std::size_t Capture(std::span<std::uintptr_t> pcs, int skip = 0);

// The frames of captured addresses, innermost first, at most kMaxFrames.
std::vector<Frame> Frames(std::span<const std::uintptr_t> pcs);

// The frames as text, two lines a frame, innermost first:
//   "function\n\tfile:line\n", or "function\n\tpc=0x<hex>\n" without line information.
std::string Render(std::span<const std::uintptr_t> pcs);

// Render of the stack from the caller of `StackTrace` outward, `skip` more frames dropped.
std::string StackTrace(int skip = 0);

}  // namespace orvane::common::lib::stacktrace
