// The calling thread's stack as text: function names with source file and line.
//
// A stack is taken in two steps. `Capture` only walks the stack with the unwinder (no lock, no
// allocation), cheap enough to run wherever something is raised. `Frames` and `Render` name the
// captured addresses: with g++ through libbacktrace (the line tables of the debug information,
// then the symbol table for the qualified name of the outermost function at an address),
// elsewhere (the clang fuzz build) through glibc's symbol lookup, without lines.
//
// libbacktrace's state is made once, when the program starts, and every naming runs under one
// process-wide lock: the program's symbol and line tables are read once, by one thread (the
// first naming, or `Prepare`), however many threads name stacks at the same moment, and they
// stay read for the life of the process (the line tables of a compilation unit when a frame of
// it is first named).
// So the memory the naming takes is one copy of the tables of the code that has been named,
// whatever the concurrency; a stack is cut at `kMaxFrames` frames.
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

// Starts reading the program's symbol and line tables on a thread of its own, once per process,
// and returns at once (later calls do nothing). A service that renders stacks for its requests
// calls it before it takes the first one: the tables are read while it starts, and a report
// rendered meanwhile waits for them under the lock, so the first reports, however many at once,
// share the one copy; its memory is part of the service's resident memory from its start.
void Prepare();

}  // namespace orvane::common::lib::stacktrace
