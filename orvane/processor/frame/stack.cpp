#include "orvane/processor/frame/stack.h"

#include <cxxabi.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "orvane/common/lib/format/format.h"

#if __has_include(<backtrace.h>)
#include <backtrace.h>
#define ORV_LIBBACKTRACE 1
#else
#include <execinfo.h>
#endif

namespace orvane::processor::frame {

namespace format = ::orvane::common::lib::format;

namespace {

// The readable form of a symbol: demangled when it is a C++ name, else as it is.
std::string Demangle(const char* name) {
  if (name == nullptr || *name == '\0') return "??";
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> d(abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
  if (status == 0 && d) return d.get();
  return name;
}

// At most this many frames are rendered (a runaway recursion stays bounded).
constexpr std::size_t kMaxFrames = 128;

#ifdef ORV_LIBBACKTRACE

void IgnoreError(void*, const char*, int) {}

backtrace_state* State() {
  // Made once; libbacktrace keeps it for the process and allows concurrent use ("threaded").
  static backtrace_state* s = backtrace_create_state(nullptr, 1, IgnoreError, nullptr);
  return s;
}

struct Frame {
  std::uintptr_t pc;
  std::string file;  // "" when unknown
  int line;
  std::string function;  // as the debug information names it; "" when unknown
};

struct Collect {
  std::vector<Frame> frames;
};

void SymbolOnly(void* data, std::uintptr_t, const char* symname, std::uintptr_t, std::uintptr_t) {
  if (symname != nullptr) static_cast<std::string*>(data)->assign(Demangle(symname));
}

int OnFrame(void* data, std::uintptr_t pc, const char* filename, int lineno, const char* function) {
  auto* c = static_cast<Collect*>(data);
  if (c->frames.size() >= kMaxFrames) return 1;
  c->frames.push_back({pc, filename ? filename : "", lineno, function ? Demangle(function) : ""});
  return 0;
}

// One pc yields its inlined frames first and the function that holds them last; that last one
// is named from the symbol table, which gives the qualified name the debug information lacks.
std::string Render(const std::vector<Frame>& frames) {
  std::string out;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const Frame& f = frames[i];
    std::string fn;
    if (i + 1 == frames.size() || frames[i + 1].pc != f.pc) backtrace_syminfo(State(), f.pc, SymbolOnly, IgnoreError, &fn);
    if (fn.empty()) fn = f.function.empty() ? "??" : f.function;
    out += fn;
    out += '\n';
    if (!f.file.empty()) {
      out += format::Sprintf("\t%v:%v\n", f.file, f.line);
    } else {
      out += format::Sprintf("\tpc=0x%x\n", static_cast<std::uint64_t>(f.pc));
    }
  }
  return out;
}

#endif

}  // namespace

[[gnu::noinline]] std::string StackTrace(int skip) {
  if (skip < 0) skip = 0;
#ifdef ORV_LIBBACKTRACE
  Collect c;
  if (backtrace_state* s = State()) backtrace_full(s, 1 + skip, OnFrame, IgnoreError, &c);
  return Render(c.frames);
#else
  void* pcs[kMaxFrames];
  const int n = backtrace(pcs, static_cast<int>(kMaxFrames));
  std::unique_ptr<char*, decltype(&std::free)> syms(backtrace_symbols(pcs, n), &std::free);
  std::string out;
  for (int i = 1 + skip; i < n; ++i) {
    // "module(symbol+0xoff) [0xaddr]"
    std::string_view line = syms ? syms.get()[i] : "";
    std::string fn = "??", where(line);
    const auto open = line.find('(');
    const auto plus = line.find('+', open == std::string_view::npos ? 0 : open);
    if (open != std::string_view::npos && plus != std::string_view::npos && plus > open + 1) {
      fn = Demangle(std::string(line.substr(open + 1, plus - open - 1)).c_str());
    }
    if (open != std::string_view::npos) {
      const auto close = line.find(')', open);
      where = std::string(line.substr(0, open));
      if (plus != std::string_view::npos && close != std::string_view::npos && close > plus) {
        where += std::string(line.substr(plus, close - plus));
      }
    }
    out += fn + "\n\t" + where + "\n";
  }
  return out;
#endif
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
