#include "orvane/common/lib/stacktrace/stacktrace.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "orvane/common/lib/format/format.h"
#include "orvane/common/lib/osfile/osfile.h"

#if __has_include(<backtrace.h>)
#include <backtrace.h>
#define ORV_LIBBACKTRACE 1
#else
#include <execinfo.h>
#endif

namespace orvane::common::lib::stacktrace {

namespace format = ::orvane::common::lib::format;
namespace osfile = ::orvane::common::lib::osfile;

namespace {

// The readable form of a symbol: demangled when it is a C++ name, else as it is.
std::string Demangle(const std::string& name) {
  if (name.empty()) return "??";
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> d(abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status),
                                                &std::free);
  if (status == 0 && d) return d.get();
  return name;
}

#ifdef ORV_LIBBACKTRACE

void IgnoreError(void*, const char*, int) {}

// Not "threaded": libbacktrace then reads each table once and reuses its own freed memory, where
// its threaded mode lets every thread that comes first read the tables for itself (and keep
// them). The lock below serialises every use that reads tables.
backtrace_state* State() {
  static backtrace_state* const s = backtrace_create_state(nullptr, 0, IgnoreError, nullptr);
  return s;
}

std::mutex& NamingLock() {
  static std::mutex m;
  return m;
}

// Made when the program starts, before any thread can name a stack.
[[maybe_unused]] backtrace_state* const kState = State();
[[maybe_unused]] std::mutex& kNamingLock = NamingLock();

struct Collect {
  std::vector<Frame>* frames;
  std::size_t first;  // of the current address
};

int OnPCInfo(void* data, std::uintptr_t pc, const char* filename, int lineno, const char* function) {
  auto* c = static_cast<Collect*>(data);
  if (c->frames->size() >= kMaxFrames) return 1;
  c->frames->push_back({pc, function ? function : "", filename ? filename : "", filename ? lineno : 0});
  return 0;
}

void OnSymInfo(void* data, std::uintptr_t, const char* symname, std::uintptr_t, std::uintptr_t) {
  if (symname != nullptr) static_cast<std::string*>(data)->assign(symname);
}

int OnPC(void* data, std::uintptr_t pc) {
  auto* out = static_cast<std::span<std::uintptr_t>*>(data);
  if (out->empty()) return 1;
  out->front() = pc;
  *out = out->subspan(1);
  return 0;
}

#endif

}  // namespace

[[gnu::noinline]] std::size_t Capture(std::span<std::uintptr_t> pcs, int skip) {
  if (skip < 0) skip = 0;
#ifdef ORV_LIBBACKTRACE
  // Walking the stack reads no table of the state: no lock needed.
  backtrace_state* s = State();
  if (s == nullptr) return 0;
  std::span<std::uintptr_t> rest = pcs;
  backtrace_simple(s, 1 + skip, OnPC, IgnoreError, &rest);
  return pcs.size() - rest.size();
#else
  void* raw[kMaxFrames + 64];
  const int n = backtrace(raw, static_cast<int>(std::size(raw)));
  std::size_t k = 0;
  for (int i = 1 + skip; i < n && k < pcs.size(); ++i) pcs[k++] = reinterpret_cast<std::uintptr_t>(raw[i]) - 1;
  return k;
#endif
}

std::vector<Frame> Frames(std::span<const std::uintptr_t> pcs) {
  std::vector<Frame> frames;
#ifdef ORV_LIBBACKTRACE
  backtrace_state* s = State();
  if (s == nullptr) return frames;
  {
    std::lock_guard<std::mutex> l(NamingLock());
    for (std::uintptr_t pc : pcs) {
      if (frames.size() >= kMaxFrames) break;
      Collect c{&frames, frames.size()};
      backtrace_pcinfo(s, pc, OnPCInfo, IgnoreError, &c);
      if (frames.size() == c.first) frames.push_back({pc, "", "", 0});
      // The outermost function at the address is named from the symbol table, which gives the
      // qualified name the line tables lack.
      std::string sym;
      backtrace_syminfo(s, pc, OnSymInfo, IgnoreError, &sym);
      if (!sym.empty()) frames.back().Function = std::move(sym);
    }
  }
#else
  std::unique_ptr<char*, decltype(&std::free)> syms(nullptr, &std::free);
  std::vector<void*> raw;
  for (std::uintptr_t pc : pcs.first(std::min(pcs.size(), kMaxFrames))) raw.push_back(reinterpret_cast<void*>(pc));
  syms.reset(backtrace_symbols(raw.data(), static_cast<int>(raw.size())));
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // "module(symbol+0xoff) [0xaddr]"
    std::string name;
    const std::string_view line = syms ? syms.get()[i] : "";
    const auto open = line.find('(');
    const auto plus = line.find('+', open == std::string_view::npos ? 0 : open);
    if (open != std::string_view::npos && plus != std::string_view::npos && plus > open + 1) {
      name = line.substr(open + 1, plus - open - 1);
    }
    frames.push_back({pcs[i], std::move(name), "", 0});
  }
#endif
  for (Frame& f : frames) {
    f.Function = Demangle(f.Function);
    if (!f.File.empty()) f.File = osfile::CleanPath(f.File);
  }
  return frames;
}

std::string Render(std::span<const std::uintptr_t> pcs) {
  std::string out;
  for (const Frame& f : Frames(pcs)) {
    out += f.Function;
    out += '\n';
    if (!f.File.empty()) {
      out += format::Sprintf("\t%v:%v\n", f.File, f.Line);
    } else {
      out += format::Sprintf("\tpc=0x%x\n", static_cast<std::uint64_t>(f.PC));
    }
  }
  return out;
}

void Prepare() {
  static std::once_flag once;
  // Detached: it ends by itself once the tables are read, and holds nothing the process's end
  // needs.
  std::call_once(once, [] { std::thread([] { (void)StackTrace(); }).detach(); });
}

[[gnu::noinline]] std::string StackTrace(int skip) {
  std::uintptr_t pcs[kMaxFrames];
  const std::size_t n = Capture(pcs, 1 + (skip < 0 ? 0 : skip));
  return Render(std::span<const std::uintptr_t>(pcs, n));
}

}  // namespace orvane::common::lib::stacktrace
