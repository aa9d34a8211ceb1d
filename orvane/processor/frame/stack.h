// The calling thread's stack as text, for error reports.
//
// The frames are named by orvane/common/lib/stacktrace (function, source file and line from the
// line tables; one copy of the program's tables, read once, whatever the number of threads
// reporting at the same time): two lines a frame, "function\n\tfile:line\n" (or
// "\tpc=0x<hex>\n" without line information), innermost first.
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
