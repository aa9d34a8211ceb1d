/*
 * Captures the calling thread's stack as text and shortens build directories in a text; the two
 * functions are independent and keep no state between calls.
 */
#include "orvane/processor/frame/stack.h"

#include <cstdint>
#include <span>

#include "orvane/common/lib/stacktrace/stacktrace.h"

namespace orvane::processor::frame {

namespace stacktrace = ::orvane::common::lib::stacktrace;

[[gnu::noinline]] std::string StackTrace(int skip) {
  std::uintptr_t pcs[stacktrace::kMaxFrames];
  // The extra 1 drops this function's own frame, which `noinline` keeps present; a negative `skip`
  // counts as 0.
  const std::size_t n = stacktrace::Capture(pcs, 1 + (skip < 0 ? 0 : skip));
  return stacktrace::Render(std::span<const std::uintptr_t>(pcs, n));
}

std::string RewriteBuildPaths(std::string_view text) {
  static constexpr std::string_view kHead = "/builds/";
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t at = text.find(kHead, i);
    if (at == std::string_view::npos) break;
    std::size_t j = at + kHead.size();
    while (j < text.size() && ((text[j] >= 'a' && text[j] <= 'z') || (text[j] >= '0' && text[j] <= '9'))) ++j;
    if (j > at + kHead.size() && j < text.size() && text[j] == '/') {
      out.append(text.substr(i, at - i));
      out += "/build/";
      // The closing slash is consumed, so it cannot open another match: "/builds/a/builds/b/"
      // becomes "/build/builds/b/".
      i = j + 1;
    } else {
      // No match here; a match may still begin at the next character.
      out.append(text.substr(i, at + 1 - i));
      i = at + 1;
    }
  }
  out.append(text.substr(i));
  return out;
}

}  // namespace orvane::processor::frame
