// The calling thread's stack as text, for error reports.
//
// With g++ the frames come from libbacktrace (function, source file and line from the debug
// information, the symbol table when there is none); elsewhere (the clang fuzz build) from
// glibc's `backtrace` with demangled names and module offsets. Either way one frame is two
// lines, "function\n\tfile:line\n" (or "\tmodule+0xoffset\n"), innermost first.
//
// Thread safety: may be called from any thread at once.
#pragma once

#include <string>
#include <string_view>

namespace orvane::processor::frame {

// The stack from the caller of `StackTrace` outward; `skip` drops that many more frames.
std::string StackTrace(int skip = 0);

// Replaces every match of the build-path pattern "/builds/<one or more of a-z 0-9>/" by
// "/build/", left to right without overlap: "/builds/x9/a/builds/y7/b" gives
// "/build/a/build/b" while "/builds/Abc/", "/builds/ab-c/" and "/builds//" stay.
std::string RewriteBuildPaths(std::string_view text);

}  // namespace orvane::processor::frame
