/*
 * Turns addresses of one ELF object into named frames with source positions. Opening maps the file
 * briefly, records where the needed sections lie and builds sorted indexes of function symbols,
 * unit address ranges and unit headers. These hold offsets and addresses, not pointers, so they
 * outlive that mapping and work with a later one at another base. A lookup maps the file again if
 * need be, finds the symbol by binary search, then loads the unit holding the address for its
 * nested entries and line program. ReadSections must run before IndexUnits, which reads through
 * the section places it fills in.
 */
#include "orvane/common/lib/stacktrace/debuginfo.h"

#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <deque>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_set>

#include "orvane/common/lib/stacktrace/dwarf.h"

namespace orvane::common::lib::stacktrace {

namespace {

using dwarf::Cursor;
using dwarf::Die;
using dwarf::LineHeader;
using dwarf::SectionRef;
using dwarf::Sections;
using dwarf::Unit;
using dwarf::Value;
using dwarf::FilePath;
using dwarf::FindChain;
using dwarf::ForEachRange;
using dwarf::kMaxHops;
using dwarf::LineAt;
using dwarf::LoadUnit;
using dwarf::ReadDie;
using dwarf::ReadLineHeader;
using dwarf::StrAt;
using dwarf::String;

}  // namespace

struct DebugInfo::Impl {
  // The file mapped read-only.
  class Mapping {
   public:
    Mapping(int fd, std::size_t size) : size_(size) {
      void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
      // MAP_FAILED is not a null pointer, so it is turned into one here; callers test data() for
      // nullptr.
      data_ = p == MAP_FAILED ? nullptr : static_cast<const std::uint8_t*>(p);
    }
    // The mapping has one owner: a copy would unmap the same pages twice.
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    ~Mapping() {
      if (data_ != nullptr) ::munmap(const_cast<std::uint8_t*>(data_), size_);
    }
    const std::uint8_t* data() const { return data_; }

   private:
    const std::uint8_t* data_ = nullptr;
    std::size_t size_;
  };

  struct Symbol {
    std::uint64_t Addr = 0;
    // Size and Name are kept in 32 bits; ReadSections leaves out symbols whose values would not
    // fit.
    std::uint32_t Size = 0;
    std::uint32_t Name = 0;  // in the string table
  };

  // An address range of a compilation unit.
  struct UnitRange {
    // High is one past the last address. Unit is the offset of the unit's header in .debug_info,
    // the same value Heads holds.
    std::uint64_t Low = 0, High = 0, Unit = 0;
  };

  int Fd = -1;
  std::size_t FileSize = 0;
  std::uintptr_t Bias = 0;
  SectionRef Info, Abbrev, Line, LineStr, Str, StrOffsets, Addr, Ranges, Rnglists, Aranges, Strtab;
  std::vector<Symbol> Symbols;     // by address
  std::vector<UnitRange> Units;    // by low address
  std::vector<std::uint64_t> Heads;  // the offset of every unit header in .debug_info, ascending
  std::unique_ptr<Mapping> Mapped;   // from a lookup to Unmap

  // Mapped is released after this body, once the descriptor is closed; a mapping stays valid
  // without its descriptor.
  ~Impl() {
    if (Fd >= 0) ::close(Fd);
  }

  // The order here must follow the fields of dwarf::Sections: they share one type, so a swapped
  // pair would still compile. A section that was not found has offset and size 0 and becomes an
  // empty span.
  Sections Map(const std::uint8_t* base) const {
    auto s = [base](const SectionRef& r) { return std::span<const std::uint8_t>(base + r.Offset, r.Size); };
    return {s(Info), s(Abbrev), s(Line), s(LineStr), s(Str), s(StrOffsets), s(Addr), s(Ranges), s(Rnglists), s(Aranges)};
  }

  bool ReadSections(const std::uint8_t* base);
  void IndexUnits(const Sections& sec);
  void Lookup(const std::uint8_t* base, std::uint64_t pc, std::vector<Frame>& out) const;
  const char* SymbolAt(const std::uint8_t* base, std::uint64_t pc) const;
  const Unit* UnitOf(const Sections& sec, std::uint64_t offset, const Unit& near, std::deque<Unit>& loaded) const;
  const char* NameOf(const Sections& sec, const Unit& u, const Die& d, std::deque<Unit>& loaded, int hops) const;
};

// False means the file is rejected as a whole. A missing or unusable debug section or symbol table
// does not cause that; it just leaves its reference or index empty.
bool DebugInfo::Impl::ReadSections(const std::uint8_t* base) {
  using Ehdr = ElfW(Ehdr);
  using Shdr = ElfW(Shdr);
  using Sym = ElfW(Sym);
  if (FileSize < sizeof(Ehdr)) return false;
  Ehdr eh;
  std::memcpy(&eh, base, sizeof eh);
  // The headers are copied as raw structs, so class and byte order must match the running machine.
  const unsigned char data = std::endian::native == std::endian::little ? ELFDATA2LSB : ELFDATA2MSB;
  const unsigned char cls = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != cls || eh.e_ident[EI_DATA] != data ||
      eh.e_shentsize != sizeof(Shdr) || eh.e_shoff == 0 || eh.e_shoff > FileSize) {
    return false;
  }
  auto section = [&](std::size_t i, Shdr& out) {
    // Dividing the space left, rather than multiplying i, keeps a huge index from overflowing. The
    // subtraction cannot wrap because e_shoff was checked against FileSize above.
    if (i >= (FileSize - eh.e_shoff) / sizeof(Shdr)) return false;
    std::memcpy(&out, base + eh.e_shoff + i * sizeof(Shdr), sizeof out);
    return true;
  };
  Shdr first;
  if (!section(0, first)) return false;
  // The ELF header has 16-bit fields for these two numbers. When they are too large for it,
  // section header 0 carries them in sh_size and sh_link.
  const std::size_t count = eh.e_shnum != 0 ? eh.e_shnum : first.sh_size;
  const std::size_t names_at = eh.e_shstrndx != SHN_XINDEX ? eh.e_shstrndx : first.sh_link;
  Shdr names;
  if (!section(names_at, names) || names.sh_offset > FileSize || names.sh_size > FileSize - names.sh_offset) {
    return false;
  }
  const std::span<const std::uint8_t> shstr(base + names.sh_offset, names.sh_size);
  struct Wanted {
    std::string_view Name;
    SectionRef* Ref;
  };
  const Wanted wanted[] = {{".debug_info", &Info},         {".debug_abbrev", &Abbrev},   {".debug_line", &Line},
                           {".debug_line_str", &LineStr},  {".debug_str", &Str},         {".debug_str_offsets", &StrOffsets},
                           {".debug_addr", &Addr},         {".debug_ranges", &Ranges},   {".debug_rnglists", &Rnglists},
                           {".debug_aranges", &Aranges}};
  Shdr symtab{}, dynsym{};
  for (std::size_t i = 1; i < count; ++i) {
    Shdr s;
    if (!section(i, s)) return false;
    // SHT_NOBITS sections take no room in the file, so their offset and size describe nothing that
    // could be read. The size is compared with what remains after the offset, so the sum cannot
    // overflow.
    if (s.sh_type == SHT_NOBITS || s.sh_offset > FileSize || s.sh_size > FileSize - s.sh_offset) continue;
    if (s.sh_type == SHT_SYMTAB) symtab = s;
    if (s.sh_type == SHT_DYNSYM) dynsym = s;
    if ((s.sh_flags & SHF_COMPRESSED) != 0) continue;
    const char* name = StrAt(shstr, s.sh_name);
    if (name == nullptr) continue;
    for (const Wanted& w : wanted) {
      if (w.Name == name) *w.Ref = {s.sh_offset, s.sh_size};
    }
  }
  // The symbols of functions, from the full table when there is one.
  const Shdr& syms = symtab.sh_type == SHT_SYMTAB ? symtab : dynsym;
  Shdr strs;
  // When neither table was found, syms is the zeroed dynsym, whose type is SHT_NULL, and the
  // symbol index stays empty.
  if (syms.sh_type != SHT_NULL && syms.sh_entsize == sizeof(Sym) && section(syms.sh_link, strs) &&
      strs.sh_offset <= FileSize && strs.sh_size <= FileSize - strs.sh_offset && strs.sh_size <= UINT32_MAX) {
    Strtab = {strs.sh_offset, strs.sh_size};
    for (std::size_t i = 0; i < syms.sh_size / sizeof(Sym); ++i) {
      Sym s;
      std::memcpy(&s, base + syms.sh_offset + i * sizeof(Sym), sizeof s);
      const unsigned type = ELF64_ST_TYPE(s.st_info);  // the same for both classes
      if ((type != STT_FUNC && type != STT_GNU_IFUNC) || s.st_shndx == SHN_UNDEF || s.st_value == 0 ||
          s.st_size == 0 || s.st_size > UINT32_MAX || s.st_name >= strs.sh_size) {
        continue;
      }
      Symbols.push_back({s.st_value, static_cast<std::uint32_t>(s.st_size), static_cast<std::uint32_t>(s.st_name)});
    }
    // SymbolAt searches by halves and relies on this order.
    std::sort(Symbols.begin(), Symbols.end(), [](const Symbol& a, const Symbol& b) { return a.Addr < b.Addr; });
    Symbols.shrink_to_fit();
  }
  return true;
}

void DebugInfo::Impl::IndexUnits(const Sections& sec) {
  // Every unit header.
  for (Cursor c(sec.Info, 0); c.left() > 0;) {
    const std::uint64_t at = c.pos();
    std::uint64_t len = 0;
    bool is64 = false;
    if (!c.Length(len, is64)) break;
    Heads.push_back(at);
    // The length counts the bytes after itself: a unit at 0 with a 4-byte length field holding
    // 0x50 puts the next header at 0x54.
    c.Skip(len);
  }
  // The ranges .debug_aranges gives, by unit.
  std::unordered_set<std::uint64_t> covered;
  for (Cursor c(sec.Aranges, 0); c.left() > 0;) {
    std::uint64_t len = 0;
    bool is64 = false;
    if (!c.Length(len, is64)) break;
    const std::uint64_t start = c.pos(), end = start + len;
    c.U(2);  // version
    const std::uint64_t unit = c.Offset(is64);
    const int addr_size = static_cast<int>(c.U(1));
    const int seg_size = static_cast<int>(c.U(1));
    if (c.ok() && (addr_size == 4 || addr_size == 8) && seg_size == 0) {
      // Tuples start at a multiple of their size from the set's start (before its length).
      const std::uint64_t tuple = 2u * static_cast<std::uint64_t>(addr_size);
      const std::uint64_t head = start - (is64 ? 12 : 4);
      std::uint64_t at = c.pos();
      // With a 4-byte length and 8-byte addresses the set's header takes 12 bytes and a tuple 16,
      // so the first tuple is at head + (12 + 15) / 16 * 16 = head + 16.
      at = head + (at - head + tuple - 1) / tuple * tuple;
      // Cut at the set's end, so a set without its closing zero pair does not run on into the next
      // one. Positions still count from the section's start.
      Cursor t(sec.Aranges.first(end), at);
      while (t.left() >= tuple) {
        const std::uint64_t low = t.U(addr_size), size = t.U(addr_size);
        if (low == 0 && size == 0) break;
        // A function the linker dropped lies at 0 (or at an all-ones tombstone).
        if (low == 0 || size == 0 || low + size < low) continue;
        Units.push_back({low, low + size, unit});
        // Marked only once a usable range is kept; a unit whose tuples were all passed over still
        // gets its ranges from its root entry below.
        covered.insert(unit);
      }
    }
    c.Seek(end);
  }
  // Units .debug_aranges leaves out: the ranges of their root entry.
  Unit u;
  for (std::uint64_t at : Heads) {
    if (covered.contains(at) || !LoadUnit(sec, at, u)) continue;
    ForEachRange(sec, u, u.Root, [&](std::uint64_t low, std::uint64_t high) {
      if (low != 0 && low < high) Units.push_back({low, high, at});
      // Returning false keeps ForEachRange going through the rest of the ranges.
      return false;
    });
  }
  std::sort(Units.begin(), Units.end(), [](const UnitRange& a, const UnitRange& b) { return a.Low < b.Low; });
  Units.shrink_to_fit();
  Heads.shrink_to_fit();
}

const char* DebugInfo::Impl::SymbolAt(const std::uint8_t* base, std::uint64_t pc) const {
  // Finds the first symbol that starts after pc, so the candidates lie just before it.
  auto it = std::upper_bound(Symbols.begin(), Symbols.end(), pc,
                             [](std::uint64_t a, const Symbol& s) { return a < s.Addr; });
  // Symbols may nest (an alias of another size): look back over those that start at or before pc.
  for (int i = 0; i < 4 && it != Symbols.begin(); ++i) {
    --it;
    // With symbols 0x1000 (size 0x100) and 0x1040 (size 0x10), pc 0x1080 misses the nearer one, as
    // 0x40 is not below 0x10, and one step further back hits the outer one, as 0x80 is below
    // 0x100.
    if (pc - it->Addr < it->Size) {
      return StrAt(std::span<const std::uint8_t>(base + Strtab.Offset, Strtab.Size), it->Name);
    }
  }
  return nullptr;
}

// The unit that holds the entry at `offset`: `near` when it does, else one loaded into `loaded`.
const Unit* DebugInfo::Impl::UnitOf(const Sections& sec, std::uint64_t offset, const Unit& near,
                                    std::deque<Unit>& loaded) const {
  if (offset >= near.Offset && offset < near.End) return &near;
  for (const Unit& u : loaded) {
    if (offset >= u.Offset && offset < u.End) return &u;
  }
  // Heads ascends, so the unit that can hold the offset is the last one starting at or before it.
  auto it = std::upper_bound(Heads.begin(), Heads.end(), offset);
  // Loaded units stay until the lookup ends, so their number is capped at 16; past that the
  // reference goes unresolved.
  if (it == Heads.begin() || loaded.size() >= 16) return nullptr;
  // A deque leaves its other elements in place when it grows or shrinks at the end. Callers up the
  // recursion in NameOf hold pointers to earlier units, which a vector would invalidate.
  Unit& u = loaded.emplace_back();
  if (!LoadUnit(sec, *--it, u) || offset >= u.End) {
    loaded.pop_back();
    return nullptr;
  }
  return &u;
}

// An entry's name: its linkage name, else the name of the entry it is an instance or the
// definition of, else its own name (the order the GNU tools follow).
const char* DebugInfo::Impl::NameOf(const Sections& sec, const Unit& u, const Die& d, std::deque<Unit>& loaded,
                                    int hops) const {
  if (const char* s = String(sec, u, d.Linkage)) return s;
  for (const Value* ref : {&d.Origin, &d.Spec}) {
    // The hop limit also ends reference cycles. At the limit an entry can still give its own
    // linkage or plain name.
    if (ref->K != Value::kRef || hops >= kMaxHops) continue;
    const Unit* ru = UnitOf(sec, ref->U, u, loaded);
    if (ru == nullptr) continue;
    Cursor c(sec.Info.first(ru->End), ref->U);
    Die target;
    if (!ReadDie(c, *ru, target) || target.Ab == nullptr) continue;
    // The target's values must be decoded with its own unit, which may differ from u in version,
    // offset size and string bases.
    if (const char* s = NameOf(sec, *ru, target, loaded, hops + 1)) return s;
  }
  return String(sec, u, d.Name);
}

void DebugInfo::Impl::Lookup(const std::uint8_t* base, std::uint64_t pc, std::vector<Frame>& out) const {
  const Sections sec = Map(base);
  const char* symbol = SymbolAt(base, pc);
  // out may already hold frames of other addresses; this marks where those of pc begin.
  const std::size_t first = out.size();

  auto it = std::upper_bound(Units.begin(), Units.end(), pc,
                             [](std::uint64_t a, const UnitRange& r) { return a < r.Low; });
  Unit u;
  // Only the range with the nearest start at or below pc is tried. The decrement runs after the
  // begin() test, so it cannot step before the first element.
  if (it != Units.begin() && pc < (--it)->High && LoadUnit(sec, it->Unit, u)) {
    std::vector<Die> chain;
    FindChain(sec, u, pc, chain);
    LineHeader h;
    const bool lines = ReadLineHeader(sec, u, h);
    std::uint64_t file = 0, line = 0;
    const bool have_line = lines && LineAt(sec, h, pc, file, line);
    std::string path = have_line ? FilePath(sec, u, h, file) : "";
    int at = have_line && !path.empty() ? static_cast<int>(std::min<std::uint64_t>(line, INT32_MAX)) : 0;
    std::deque<Unit> loaded;
    if (chain.empty()) {
      out.push_back({0, "", std::move(path), at});
    }
    for (std::size_t i = chain.size(); i-- > 0;) {
      const char* name = NameOf(sec, u, chain[i], loaded, 0);
      out.push_back({0, name != nullptr ? name : "", path, path.empty() ? 0 : at});
      // The next frame out stands where this call was inlined.
      const Die& call = chain[i];
      path = lines && call.CallFile.K == Value::kConst ? FilePath(sec, u, h, call.CallFile.U) : "";
      at = call.CallLine.K == Value::kConst ? static_cast<int>(std::min<std::uint64_t>(call.CallLine.U, INT32_MAX))
                                            : 0;
    }
  }
  if (symbol != nullptr) {
    // Without a frame of its own for pc, back() would be a frame of an earlier address, or nothing
    // at all.
    if (out.size() == first) out.push_back({});
    // The last frame is the function that holds the inlined calls, the one the symbol table
    // describes, so its symbol replaces the name from the debug entries.
    out.back().Function = symbol;
  }
}

DebugInfo::DebugInfo(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying impl_ needs the complete Impl, which the header only declares.
DebugInfo::~DebugInfo() = default;

std::unique_ptr<DebugInfo> DebugInfo::Open(const std::string& path, std::uintptr_t bias) {
  auto impl = std::make_unique<Impl>();
  impl->Bias = bias;
  impl->Fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (impl->Fd < 0) return nullptr;
  struct stat st;
  // An empty file is turned away here, since a mapping of length 0 fails. On each early return the
  // Impl destructor closes the descriptor.
  if (::fstat(impl->Fd, &st) != 0 || st.st_size <= 0) return nullptr;
  impl->FileSize = static_cast<std::size_t>(st.st_size);
  // This mapping lives until Open returns and is not stored in Mapped, so a new object holds no
  // mapping until its first lookup.
  Impl::Mapping m(impl->Fd, impl->FileSize);
  if (m.data() == nullptr || !impl->ReadSections(m.data())) return nullptr;
  impl->IndexUnits(impl->Map(m.data()));
  // make_unique cannot reach the private constructor, hence the plain new.
  return std::unique_ptr<DebugInfo>(new DebugInfo(std::move(impl)));
}

void DebugInfo::Lookup(std::uintptr_t pc, std::vector<Frame>& out) {
  // An address below the bias lies outside the image, and the subtraction further down would wrap.
  if (pc < impl_->Bias) return;
  if (impl_->Mapped == nullptr) impl_->Mapped = std::make_unique<Impl::Mapping>(impl_->Fd, impl_->FileSize);
  if (impl_->Mapped->data() == nullptr) return;
  const std::size_t first = out.size();
  impl_->Lookup(impl_->Mapped->data(), pc - impl_->Bias, out);
  // Impl::Lookup works with file addresses and leaves PC at 0; the inlined frames and their
  // function all get the same run-time address.
  for (std::size_t i = first; i < out.size(); ++i) out[i].PC = pc;
}

// The indexes and the open descriptor stay, so the next Lookup can map the file again.
void DebugInfo::Unmap() { impl_->Mapped.reset(); }

}  // namespace orvane::common::lib::stacktrace
