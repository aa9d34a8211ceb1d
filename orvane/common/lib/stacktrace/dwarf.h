// The parts of the DWARF debugging information (versions 2 to 5) the stack naming reads: a
// bounded cursor over a section, the entries of a compilation unit with the attributes looked
// at, their address ranges, and the line program. Shared by the entry reader (dwarf_info.cpp),
// the line program reader (dwarf_line.cpp) and the lookup (debuginfo.cpp).
//
// Every read is bounded by its section: malformed tables make a reader answer false (or
// nullptr), never read outside the mapping. The sections are owned by the caller's mapping and
// must outlive every value read from them. Thread safety: the functions keep no state.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace orvane::common::lib::stacktrace::dwarf {

// The DWARF numbers this reader uses.
namespace dw {
constexpr std::uint64_t kTagInlinedSubroutine = 0x1d;
constexpr std::uint64_t kTagModule = 0x1e;
constexpr std::uint64_t kTagSubprogram = 0x2e;
constexpr std::uint64_t kTagNamespace = 0x39;

constexpr std::uint64_t kAtSibling = 0x01;
constexpr std::uint64_t kAtName = 0x03;
constexpr std::uint64_t kAtStmtList = 0x10;
constexpr std::uint64_t kAtLowPc = 0x11;
constexpr std::uint64_t kAtHighPc = 0x12;
constexpr std::uint64_t kAtCompDir = 0x1b;
constexpr std::uint64_t kAtAbstractOrigin = 0x31;
constexpr std::uint64_t kAtSpec = 0x47;
constexpr std::uint64_t kAtRanges = 0x55;
constexpr std::uint64_t kAtCallFile = 0x58;
constexpr std::uint64_t kAtCallLine = 0x59;
constexpr std::uint64_t kAtLinkageName = 0x6e;
constexpr std::uint64_t kAtStrOffsetsBase = 0x72;
constexpr std::uint64_t kAtAddrBase = 0x73;
constexpr std::uint64_t kAtRnglistsBase = 0x74;
constexpr std::uint64_t kAtMipsLinkageName = 0x2007;

constexpr std::uint64_t kFormAddr = 0x01;
constexpr std::uint64_t kFormBlock2 = 0x03;
constexpr std::uint64_t kFormBlock4 = 0x04;
constexpr std::uint64_t kFormData2 = 0x05;
constexpr std::uint64_t kFormData4 = 0x06;
constexpr std::uint64_t kFormData8 = 0x07;
constexpr std::uint64_t kFormString = 0x08;
constexpr std::uint64_t kFormBlock = 0x09;
constexpr std::uint64_t kFormBlock1 = 0x0a;
constexpr std::uint64_t kFormData1 = 0x0b;
constexpr std::uint64_t kFormFlag = 0x0c;
constexpr std::uint64_t kFormSdata = 0x0d;
constexpr std::uint64_t kFormStrp = 0x0e;
constexpr std::uint64_t kFormUdata = 0x0f;
constexpr std::uint64_t kFormRefAddr = 0x10;
constexpr std::uint64_t kFormRef1 = 0x11;
constexpr std::uint64_t kFormRef2 = 0x12;
constexpr std::uint64_t kFormRef4 = 0x13;
constexpr std::uint64_t kFormRef8 = 0x14;
constexpr std::uint64_t kFormRefUdata = 0x15;
constexpr std::uint64_t kFormIndirect = 0x16;
constexpr std::uint64_t kFormSecOffset = 0x17;
constexpr std::uint64_t kFormExprloc = 0x18;
constexpr std::uint64_t kFormFlagPresent = 0x19;
constexpr std::uint64_t kFormStrx = 0x1a;
constexpr std::uint64_t kFormAddrx = 0x1b;
constexpr std::uint64_t kFormRefSup4 = 0x1c;
constexpr std::uint64_t kFormStrpSup = 0x1d;
constexpr std::uint64_t kFormData16 = 0x1e;
constexpr std::uint64_t kFormLineStrp = 0x1f;
constexpr std::uint64_t kFormRefSig8 = 0x20;
constexpr std::uint64_t kFormImplicitConst = 0x21;
constexpr std::uint64_t kFormLoclistx = 0x22;
constexpr std::uint64_t kFormRnglistx = 0x23;
constexpr std::uint64_t kFormRefSup8 = 0x24;
constexpr std::uint64_t kFormStrx1 = 0x25;
constexpr std::uint64_t kFormStrx2 = 0x26;
constexpr std::uint64_t kFormStrx3 = 0x27;
constexpr std::uint64_t kFormStrx4 = 0x28;
constexpr std::uint64_t kFormAddrx1 = 0x29;
constexpr std::uint64_t kFormAddrx2 = 0x2a;
constexpr std::uint64_t kFormAddrx3 = 0x2b;
constexpr std::uint64_t kFormAddrx4 = 0x2c;
constexpr std::uint64_t kFormGnuAddrIndex = 0x1f01;
constexpr std::uint64_t kFormGnuStrIndex = 0x1f02;
constexpr std::uint64_t kFormGnuRefAlt = 0x1f20;
constexpr std::uint64_t kFormGnuStrpAlt = 0x1f21;

constexpr std::uint8_t kUtType = 2;
constexpr std::uint8_t kUtSkeleton = 4;
constexpr std::uint8_t kUtSplitCompile = 5;
constexpr std::uint8_t kUtSplitType = 6;

constexpr std::uint64_t kLnctPath = 1;
constexpr std::uint64_t kLnctDirectoryIndex = 2;

constexpr std::uint8_t kLnsCopy = 1;
constexpr std::uint8_t kLnsAdvancePc = 2;
constexpr std::uint8_t kLnsAdvanceLine = 3;
constexpr std::uint8_t kLnsSetFile = 4;
constexpr std::uint8_t kLnsConstAddPc = 8;
constexpr std::uint8_t kLnsFixedAdvancePc = 9;
constexpr std::uint8_t kLneEndSequence = 1;
constexpr std::uint8_t kLneSetAddress = 2;

constexpr std::uint8_t kRleEndOfList = 0;
constexpr std::uint8_t kRleBaseAddressx = 1;
constexpr std::uint8_t kRleStartxEndx = 2;
constexpr std::uint8_t kRleStartxLength = 3;
constexpr std::uint8_t kRleOffsetPair = 4;
constexpr std::uint8_t kRleBaseAddress = 5;
constexpr std::uint8_t kRleStartEnd = 6;
constexpr std::uint8_t kRleStartLength = 7;
}  // namespace dw

// Entries nested deeper than this are taken as malformed.
constexpr std::size_t kMaxDepth = 256;
// References followed to name one entry (its abstract origin, or the declaration it defines).
constexpr int kMaxHops = 8;

// A bounded reader of values in the machine's byte order over one section. A read past the end
// yields zero and fails the cursor; every later read fails too.
class Cursor {
 public:
  Cursor() = default;
  Cursor(std::span<const std::uint8_t> s, std::uint64_t at) : s_(s) { Seek(at); }

  bool ok() const { return ok_; }
  std::uint64_t pos() const { return at_; }
  std::uint64_t left() const { return ok_ ? s_.size() - at_ : 0; }
  void Seek(std::uint64_t at) {
    if (at > s_.size()) Fail();
    if (ok_) at_ = at;
  }
  void Skip(std::uint64_t n) {
    if (n > left()) Fail();
    if (ok_) at_ += n;
  }
  // An unsigned value of n bytes (1 to 8).
  std::uint64_t U(int n) {
    if (static_cast<std::uint64_t>(n) > left()) {
      Fail();
      return 0;
    }
    std::uint64_t v = 0;
    const std::uint8_t* p = s_.data() + at_;
    for (int i = 0; i < n; ++i) {
      const int shift = std::endian::native == std::endian::little ? 8 * i : 8 * (n - 1 - i);
      v |= static_cast<std::uint64_t>(p[i]) << shift;
    }
    at_ += static_cast<std::uint64_t>(n);
    return v;
  }
  std::uint64_t Offset(bool is64) { return U(is64 ? 8 : 4); }
  // The initial length of a unit, table or set: 4 bytes, or 8 after the escape 0xffffffff
  // (`is64` then true). False, the cursor failed, for a reserved value (0xfffffff0 and up) or a
  // length that runs past the section.
  bool Length(std::uint64_t& len, bool& is64) {
    len = U(4);
    is64 = len == 0xffffffff;
    if (is64) {
      len = U(8);
    } else if (len >= 0xfffffff0) {
      Fail();
    }
    if (len > left()) Fail();
    return ok_;
  }
  std::uint64_t Uleb() {
    std::uint64_t v = 0;
    for (int shift = 0;; shift += 7) {
      const std::uint64_t b = U(1);
      if (shift < 64) v |= (b & 0x7f) << shift;
      if ((b & 0x80) == 0 || !ok_) return v;
    }
  }
  std::int64_t Sleb() {
    std::uint64_t v = 0;
    int shift = 0;
    std::uint64_t b = 0;
    do {
      b = U(1);
      if (shift < 64) v |= (b & 0x7f) << shift;
      shift += 7;
    } while ((b & 0x80) != 0 && ok_);
    if (shift < 64 && (b & 0x40) != 0) v |= ~std::uint64_t{0} << shift;
    return static_cast<std::int64_t>(v);
  }
  // A NUL-terminated text that ends inside the section.
  const char* CStr() {
    if (!ok_) return nullptr;
    const auto* p = static_cast<const std::uint8_t*>(std::memchr(s_.data() + at_, 0, s_.size() - at_));
    if (p == nullptr) {
      Fail();
      return nullptr;
    }
    const char* s = reinterpret_cast<const char*>(s_.data() + at_);
    at_ = static_cast<std::uint64_t>(p - s_.data()) + 1;
    return s;
  }

 private:
  void Fail() {
    ok_ = false;
    at_ = s_.size();
  }
  std::span<const std::uint8_t> s_;
  std::uint64_t at_ = 0;
  bool ok_ = true;
};

// The text at `off` of a string section, or nullptr.
inline const char* StrAt(std::span<const std::uint8_t> s, std::uint64_t off) {
  Cursor c(s, off);
  return c.CStr();
}

// Where a section lies in the file.
struct SectionRef {
  std::uint64_t Offset = 0, Size = 0;
};

// The sections of a mapped file.
struct Sections {
  std::span<const std::uint8_t> Info, Abbrev, Line, LineStr, Str, StrOffsets, Addr, Ranges, Rnglists, Aranges;
};

// One attribute value, as far as this reader needs it.
struct Value {
  enum Kind : std::uint8_t {
    kNone,
    kConst,
    kAddr,
    kAddrx,
    kStr,       // inline text: S
    kStrp,      // offset in .debug_str (read only when the text is wanted)
    kLineStrp,  // offset in .debug_line_str
    kStrx,
    kRef,
    kSecOffset,
    kRnglistx,
    kOther
  };
  Kind K = kNone;
  std::uint64_t U = 0;  // the constant, address, index, offset, or the entry's .debug_info offset
  const char* S = nullptr;
};

struct AttrSpec {
  std::uint64_t Name = 0, Form = 0;
  std::int64_t Implicit = 0;
};

struct Abbrev {
  std::uint64_t Code = 0, Tag = 0;
  bool Children = false;
  std::uint32_t First = 0, Count = 0;  // in Unit::Specs
};

// One debugging information entry: the attributes this reader looks at.
struct Die {
  const Abbrev* Ab = nullptr;  // nullptr: the entry that ends a list of children
  Value Name, Linkage, Origin, Spec, Sibling, Low, High, Ranges, CallFile, CallLine, StmtList, CompDir,
      StrOffsetsBase, AddrBase, RnglistsBase;
};

// What decoding a value needs of its unit.
struct Encoding {
  std::uint64_t Offset = 0;  // of the unit in .debug_info
  int Version = 0;
  bool Is64 = false;
  int AddrSize = 0;
};

// A compilation unit: its header, abbreviations and what its root entry gives the others.
struct Unit : Encoding {
  std::uint64_t End = 0, Children = 0;  // in .debug_info; Children 0: none
  std::vector<Abbrev> Abbrevs;
  std::vector<AttrSpec> Specs;
  Die Root;
  std::uint64_t Base = 0, StrOffsetsBase = 0, AddrBase = 0, RnglistsBase = 0;
  bool HasStmtList = false;
  std::uint64_t StmtList = 0;

  const Abbrev* Find(std::uint64_t code) const {
    if (code - 1 < Abbrevs.size() && Abbrevs[code - 1].Code == code) return &Abbrevs[code - 1];
    auto it = std::lower_bound(Abbrevs.begin(), Abbrevs.end(), code,
                               [](const Abbrev& a, std::uint64_t c) { return a.Code < c; });
    return it != Abbrevs.end() && it->Code == code ? &*it : nullptr;
  }
};

// Reads one value of `form`; false when the form is unknown or the section ends.
bool ReadValue(Cursor& c, const Encoding& u, std::uint64_t form, std::int64_t implicit, Value& v,
               int indirections = 0);

// Reads the entry at the cursor (of unit `u`); false when it cannot be decoded.
bool ReadDie(Cursor& c, const Unit& u, Die& d);

// The address a value names (an address, or an index into .debug_addr).
std::optional<std::uint64_t> Address(const Sections& sec, const Unit& u, const Value& v);

// The text a value names (inline, or in a string section), or nullptr.
const char* String(const Sections& sec, const Unit& u, const Value& v);

// Calls f(low, high) for each address range of an entry until f returns true; whether it did.
template <class F>
bool ForEachRange(const Sections& sec, const Unit& u, const Die& d, F&& f) {
  if (d.Low.K != Value::kNone && d.High.K != Value::kNone) {
    const auto low = Address(sec, u, d.Low);
    if (!low) return false;
    std::optional<std::uint64_t> high;
    if (d.High.K == Value::kConst) {
      high = *low + d.High.U;
    } else {
      high = Address(sec, u, d.High);
    }
    return high && f(*low, *high);
  }
  if (d.Ranges.K == Value::kNone) return false;
  const std::uint64_t mask = u.AddrSize == 8 ? ~std::uint64_t{0} : 0xffffffffu;
  std::uint64_t base = u.Base;
  if (u.Version < 5) {
    if (d.Ranges.K != Value::kSecOffset && d.Ranges.K != Value::kConst) return false;
    Cursor c(sec.Ranges, d.Ranges.U);
    while (c.ok()) {
      const std::uint64_t a = c.U(u.AddrSize), b = c.U(u.AddrSize);
      if (!c.ok() || (a == 0 && b == 0)) return false;
      if (a == mask) {
        base = b;
      } else if (f(base + a, base + b)) {
        return true;
      }
    }
    return false;
  }
  std::uint64_t at = 0;
  if (d.Ranges.K == Value::kSecOffset) {
    at = d.Ranges.U;
  } else if (d.Ranges.K == Value::kRnglistx) {
    const int size = u.Is64 ? 8 : 4;
    Cursor t(sec.Rnglists, u.RnglistsBase);
    t.Skip(d.Ranges.U * static_cast<std::uint64_t>(size));
    at = u.RnglistsBase + t.U(size);
    if (!t.ok()) return false;
  } else {
    return false;
  }
  Cursor c(sec.Rnglists, at);
  auto indexed = [&](std::uint64_t i) { return Address(sec, u, Value{Value::kAddrx, i}); };
  while (c.ok()) {
    std::optional<std::uint64_t> low, high;
    switch (c.U(1)) {
      case dw::kRleEndOfList:
        return false;
      case dw::kRleBaseAddressx: {
        const auto b = indexed(c.Uleb());
        if (!b) return false;
        base = *b;
        continue;
      }
      case dw::kRleStartxEndx:
        low = indexed(c.Uleb());
        high = indexed(c.Uleb());
        break;
      case dw::kRleStartxLength:
        low = indexed(c.Uleb());
        if (low) high = *low + c.Uleb();
        break;
      case dw::kRleOffsetPair:
        low = base + c.Uleb();
        high = base + c.Uleb();
        break;
      case dw::kRleBaseAddress:
        base = c.U(u.AddrSize);
        continue;
      case dw::kRleStartEnd:
        low = c.U(u.AddrSize);
        high = c.U(u.AddrSize);
        break;
      case dw::kRleStartLength:
        low = c.U(u.AddrSize);
        high = *low + c.Uleb();
        break;
      default:
        return false;
    }
    if (!low || !high || !c.ok()) return false;
    if (f(*low, *high)) return true;
  }
  return false;
}

// Reads the unit whose header is at `offset` of .debug_info: its header, abbreviations and root
// entry. False for units that hold no code (type units) or that cannot be decoded.
bool LoadUnit(const Sections& sec, std::uint64_t offset, Unit& u);

// The entries of unit `u` that hold `pc`: the function, then the calls inlined into it,
// outermost first (as far as they could be decoded).
void FindChain(const Sections& sec, const Unit& u, std::uint64_t pc, std::vector<Die>& chain);

// The line program header of a unit.
struct LineHeader {
  bool Is64 = false;
  int Version = 0, AddrSize = 0;
  std::uint8_t MinInst = 1, LineRange = 1, OpcodeBase = 1;
  std::int8_t LineBase = 0;
  const std::uint8_t* StdLengths = nullptr;  // OpcodeBase - 1 of them
  std::uint64_t Program = 0, End = 0;        // in .debug_line
  struct File {
    Value Name;  // read when the file is named
    std::uint64_t Dir = 0;
  };
  std::vector<Value> Dirs;
  std::vector<File> Files;  // by the numbers the program and DW_AT_call_file use
};

bool ReadLineHeader(const Sections& sec, const Unit& u, LineHeader& h);

std::string FilePath(const Sections& sec, const Unit& u, const LineHeader& h, std::uint64_t index);

// Runs the line program up to the row that covers `pc`: its file number and line.
bool LineAt(const Sections& sec, const LineHeader& h, std::uint64_t pc, std::uint64_t& file, std::uint64_t& line);

}  // namespace orvane::common::lib::stacktrace::dwarf
