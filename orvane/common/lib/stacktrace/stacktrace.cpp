#include "orvane/common/lib/stacktrace/stacktrace.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <link.h>
#include <unwind.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "orvane/common/lib/format/format.h"
#include "orvane/common/lib/osfile/osfile.h"
#include "orvane/common/lib/stacktrace/debuginfo.h"

namespace orvane::common::lib::stacktrace {

namespace format = ::orvane::common::lib::format;
namespace osfile = ::orvane::common::lib::osfile;

namespace {

// The named frames of the addresses named so far are kept up to this many bytes (names and
// paths counted), then forgotten all at once.
constexpr std::size_t kCacheBytes = 1 << 20;

// The readable form of a symbol: demangled when it is a C++ name, else as it is.
std::string Demangle(const std::string& name) {
  if (name.empty()) return "??";
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> d(abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status),
                                                &std::free);
  if (status == 0 && d) return d.get();
  return name;
}

// Names addresses: those of the executable from its tables, others by the dynamic symbols of
// their module. Everything under `Mu`.
class Namer {
 public:
  std::mutex Mu;

  // Appends the frames of `pc`.
  void Name(std::uintptr_t pc, std::vector<Frame>& out) {
    Open();
    if (auto it = cache_.find(pc); it != cache_.end()) {
      out.insert(out.end(), it->second.begin(), it->second.end());
      return;
    }
    std::vector<Frame> frames;
    const bool own = std::any_of(exe_ranges_.begin(), exe_ranges_.end(),
                                 [pc](const auto& r) { return pc >= r.first && pc < r.second; });
    if (own && exe_ != nullptr) exe_->Lookup(pc, frames);
    if (frames.empty()) {
      Dl_info info{};
      const bool found = ::dladdr(reinterpret_cast<void*>(pc), &info) != 0 && info.dli_sname != nullptr;
      frames.push_back({pc, found ? info.dli_sname : "", "", 0});
    }
    std::size_t bytes = 64;
    for (Frame& f : frames) {
      f.PC = pc;
      f.Function = Demangle(f.Function);
      if (!f.File.empty()) f.File = osfile::CleanPath(f.File);
      bytes += sizeof(Frame) + f.Function.size() + f.File.size();
    }
    out.insert(out.end(), frames.begin(), frames.end());
    if (cache_bytes_ + bytes > kCacheBytes) {
      cache_.clear();
      cache_bytes_ = 0;
    }
    cache_bytes_ += bytes;
    cache_.emplace(pc, std::move(frames));
  }

  // Lets go of the executable's file after a batch of names.
  void Unmap() {
    if (exe_ != nullptr) exe_->Unmap();
  }

 private:
  // The executable's tables, read at the first naming.
  void Open() {
    if (opened_) return;
    opened_ = true;
    std::uintptr_t bias = 0;
    struct Found {
      std::uintptr_t* Bias;
      std::vector<std::pair<std::uintptr_t, std::uintptr_t>>* Ranges;
    } found{&bias, &exe_ranges_};
    // The first object is the executable.
    ::dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) {
          auto* f = static_cast<Found*>(data);
          *f->Bias = info->dlpi_addr;
          for (int i = 0; i < info->dlpi_phnum; ++i) {
            const auto& ph = info->dlpi_phdr[i];
            if (ph.p_type == PT_LOAD && (ph.p_flags & PF_X) != 0) {
              f->Ranges->emplace_back(info->dlpi_addr + ph.p_vaddr, info->dlpi_addr + ph.p_vaddr + ph.p_memsz);
            }
          }
          return 1;
        },
        &found);
    exe_ = DebugInfo::Open("/proc/self/exe", bias);
  }

  bool opened_ = false;
  std::unique_ptr<DebugInfo> exe_;  // null when the executable cannot be read
  std::vector<std::pair<std::uintptr_t, std::uintptr_t>> exe_ranges_;
  std::unordered_map<std::uintptr_t, std::vector<Frame>> cache_;
  std::size_t cache_bytes_ = 0;
};

Namer& TheNamer() {
  static Namer* const n = new Namer;  // never destroyed: a thread may name a stack at exit
  return *n;
}

struct Walk {
  std::span<std::uintptr_t> Out;
  std::size_t N = 0;
  int Skip = 0;
};

_Unwind_Reason_Code OnFrame(_Unwind_Context* ctx, void* data) {
  auto* w = static_cast<Walk*>(data);
  int before = 0;
  std::uintptr_t pc = _Unwind_GetIPInfo(ctx, &before);
  if (pc == 0) return _URC_END_OF_STACK;
  if (w->Skip > 0) {
    --w->Skip;
    return _URC_NO_REASON;
  }
  if (w->N >= w->Out.size()) return _URC_END_OF_STACK;
  // A return address lies after its call: step back into the call instruction.
  if (before == 0) --pc;
  w->Out[w->N++] = pc;
  return _URC_NO_REASON;
}

}  // namespace

[[gnu::noinline]] std::size_t Capture(std::span<std::uintptr_t> pcs, int skip) {
  // The first frame the unwinder reports is Capture's own.
  Walk w{pcs, 0, 1 + (skip < 0 ? 0 : skip)};
  _Unwind_Backtrace(OnFrame, &w);
  return w.N;
}

std::vector<Frame> Frames(std::span<const std::uintptr_t> pcs) {
  std::vector<Frame> frames;
  Namer& n = TheNamer();
  std::lock_guard<std::mutex> l(n.Mu);
  for (std::uintptr_t pc : pcs) {
    if (frames.size() >= kMaxFrames) break;
    n.Name(pc, frames);
  }
  n.Unmap();
  if (frames.size() > kMaxFrames) frames.resize(kMaxFrames);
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

[[gnu::noinline]] std::string StackTrace(int skip) {
  std::uintptr_t pcs[kMaxFrames];
  const std::size_t n = Capture(pcs, 1 + (skip < 0 ? 0 : skip));
  return Render(std::span<const std::uintptr_t>(pcs, n));
}

}  // namespace orvane::common::lib::stacktrace
