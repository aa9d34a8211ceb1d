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

namespace orvane::common::lib::stacktrace {

namespace {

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
constexpr std::uint64_t kAtSpecification = 0x47;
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
// References followed to name one entry (abstract origin, specification).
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
const char* StrAt(std::span<const std::uint8_t> s, std::uint64_t off) {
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
               int indirections = 0) {
  v = Value{};
  switch (form) {
    case dw::kFormAddr:
      v = {Value::kAddr, c.U(u.AddrSize)};
      break;
    case dw::kFormData1:
    case dw::kFormFlag:
      v = {Value::kConst, c.U(1)};
      break;
    case dw::kFormData2:
    case dw::kFormData4:
    case dw::kFormData8:  // 2, 4 and 8 bytes
      v = {Value::kConst, c.U(2 << (form - dw::kFormData2))};
      break;
    case dw::kFormUdata:
      v = {Value::kConst, c.Uleb()};
      break;
    case dw::kFormSdata:
      v = {Value::kConst, static_cast<std::uint64_t>(c.Sleb())};
      break;
    case dw::kFormImplicitConst:
      v = {Value::kConst, static_cast<std::uint64_t>(implicit)};
      break;
    case dw::kFormFlagPresent:
      v = {Value::kConst, 1};
      break;
    case dw::kFormString:
      v = {Value::kStr, 0, c.CStr()};
      break;
    case dw::kFormStrp:
      v = {Value::kStrp, c.Offset(u.Is64)};
      break;
    case dw::kFormLineStrp:
      v = {Value::kLineStrp, c.Offset(u.Is64)};
      break;
    case dw::kFormStrx:
    case dw::kFormGnuStrIndex:
      v = {Value::kStrx, c.Uleb()};
      break;
    case dw::kFormStrx1:
    case dw::kFormStrx2:
    case dw::kFormStrx3:
    case dw::kFormStrx4:  // 1 to 4 bytes
      v = {Value::kStrx, c.U(static_cast<int>(form - dw::kFormStrx1) + 1)};
      break;
    case dw::kFormAddrx:
    case dw::kFormGnuAddrIndex:
      v = {Value::kAddrx, c.Uleb()};
      break;
    case dw::kFormAddrx1:
    case dw::kFormAddrx2:
    case dw::kFormAddrx3:
    case dw::kFormAddrx4:  // 1 to 4 bytes
      v = {Value::kAddrx, c.U(static_cast<int>(form - dw::kFormAddrx1) + 1)};
      break;
    case dw::kFormRef1:
    case dw::kFormRef2:
    case dw::kFormRef4:
    case dw::kFormRef8:  // 1, 2, 4 and 8 bytes, from the unit's start
      v = {Value::kRef, u.Offset + c.U(1 << (form - dw::kFormRef1))};
      break;
    case dw::kFormRefUdata:
      v = {Value::kRef, u.Offset + c.Uleb()};
      break;
    case dw::kFormRefAddr:
      v = {Value::kRef, u.Version <= 2 ? c.U(u.AddrSize) : c.Offset(u.Is64)};
      break;
    case dw::kFormSecOffset:
      v = {Value::kSecOffset, c.Offset(u.Is64)};
      break;
    case dw::kFormRnglistx:
      v = {Value::kRnglistx, c.Uleb()};
      break;
    // Skipped.
    case dw::kFormBlock1:
    case dw::kFormBlock2:
    case dw::kFormBlock4:  // a length of 1, 2 or 4 bytes
      c.Skip(c.U(form == dw::kFormBlock1 ? 1 : form == dw::kFormBlock2 ? 2 : 4));
      v.K = Value::kOther;
      break;
    case dw::kFormBlock:
    case dw::kFormExprloc:
      c.Skip(c.Uleb());
      v.K = Value::kOther;
      break;
    case dw::kFormLoclistx:
      c.Uleb();
      v.K = Value::kOther;
      break;
    case dw::kFormData16:
      c.Skip(16);
      v.K = Value::kOther;
      break;
    case dw::kFormRefSig8:
    case dw::kFormRefSup8:
      c.Skip(8);
      v.K = Value::kOther;
      break;
    case dw::kFormRefSup4:
      c.Skip(4);
      v.K = Value::kOther;
      break;
    case dw::kFormStrpSup:
    case dw::kFormGnuRefAlt:
    case dw::kFormGnuStrpAlt:
      c.Offset(u.Is64);
      v.K = Value::kOther;
      break;
    case dw::kFormIndirect:
      if (indirections > 0) return false;
      return ReadValue(c, u, c.Uleb(), implicit, v, indirections + 1);
    default:
      return false;
  }
  return c.ok();
}

// Reads the entry at the cursor (of unit `u`); false when it cannot be decoded.
bool ReadDie(Cursor& c, const Unit& u, Die& d) {
  d = Die{};
  const std::uint64_t code = c.Uleb();
  if (!c.ok()) return false;
  if (code == 0) return true;
  d.Ab = u.Find(code);
  if (d.Ab == nullptr) return false;
  Value v;
  for (std::uint32_t i = 0; i < d.Ab->Count; ++i) {
    const AttrSpec& a = u.Specs[d.Ab->First + i];
    if (!ReadValue(c, u, a.Form, a.Implicit, v)) return false;
    switch (a.Name) {
      case dw::kAtSibling: d.Sibling = v; break;
      case dw::kAtName: d.Name = v; break;
      case dw::kAtStmtList: d.StmtList = v; break;
      case dw::kAtLowPc: d.Low = v; break;
      case dw::kAtHighPc: d.High = v; break;
      case dw::kAtCompDir: d.CompDir = v; break;
      case dw::kAtAbstractOrigin: d.Origin = v; break;
      case dw::kAtSpecification: d.Spec = v; break;
      case dw::kAtRanges: d.Ranges = v; break;
      case dw::kAtCallFile: d.CallFile = v; break;
      case dw::kAtCallLine: d.CallLine = v; break;
      case dw::kAtLinkageName:
      case dw::kAtMipsLinkageName: d.Linkage = v; break;
      case dw::kAtStrOffsetsBase: d.StrOffsetsBase = v; break;
      case dw::kAtAddrBase: d.AddrBase = v; break;
      case dw::kAtRnglistsBase: d.RnglistsBase = v; break;
      default: break;
    }
  }
  return true;
}

// Skips the children of `d`, whose entry the cursor has just passed.
bool SkipChildren(Cursor& c, const Unit& u, const Die& d) {
  if (d.Sibling.K == Value::kRef && d.Sibling.U > c.pos() && d.Sibling.U <= u.End) {
    c.Seek(d.Sibling.U);
    return c.ok();
  }
  std::size_t depth = 1;
  Die child;
  while (depth > 0) {
    if (!ReadDie(c, u, child) || c.pos() > u.End) return false;
    if (child.Ab == nullptr) {
      --depth;
    } else if (child.Ab->Children) {
      if (++depth > kMaxDepth) return false;
    }
  }
  return true;
}

// The address a value names (an address, or an index into .debug_addr).
std::optional<std::uint64_t> Address(const Sections& sec, const Unit& u, const Value& v) {
  if (v.K == Value::kAddr) return v.U;
  if (v.K != Value::kAddrx) return std::nullopt;
  Cursor c(sec.Addr, u.AddrBase);
  c.Skip(v.U * static_cast<std::uint64_t>(u.AddrSize));
  const std::uint64_t a = c.U(u.AddrSize);
  if (!c.ok()) return std::nullopt;
  return a;
}

// The text a value names (inline, or in a string section), or nullptr.
const char* String(const Sections& sec, const Unit& u, const Value& v) {
  if (v.K == Value::kStr) return v.S;
  if (v.K == Value::kStrp) return StrAt(sec.Str, v.U);
  if (v.K == Value::kLineStrp) return StrAt(sec.LineStr, v.U);
  if (v.K != Value::kStrx) return nullptr;
  const int size = u.Is64 ? 8 : 4;
  Cursor c(sec.StrOffsets, u.StrOffsetsBase);
  c.Skip(v.U * static_cast<std::uint64_t>(size));
  const std::uint64_t off = c.U(size);
  return c.ok() ? StrAt(sec.Str, off) : nullptr;
}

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

bool HasRanges(const Die& d) {
  return (d.Low.K != Value::kNone && d.High.K != Value::kNone) || d.Ranges.K != Value::kNone;
}

bool Contains(const Sections& sec, const Unit& u, const Die& d, std::uint64_t pc) {
  return ForEachRange(sec, u, d, [pc](std::uint64_t low, std::uint64_t high) { return low <= pc && pc < high; });
}

// Reads the unit whose header is at `offset` of .debug_info: its header, abbreviations and root
// entry. False for units that hold no code (type units) or that cannot be decoded.
bool LoadUnit(const Sections& sec, std::uint64_t offset, Unit& u) {
  u = Unit{};
  u.Offset = offset;
  Cursor c(sec.Info, offset);
  std::uint64_t len = c.U(4);
  if (len == 0xffffffff) {
    u.Is64 = true;
    len = c.U(8);
  } else if (len >= 0xfffffff0) {
    return false;
  }
  if (!c.ok() || len > c.left()) return false;
  u.End = c.pos() + len;
  u.Version = static_cast<int>(c.U(2));
  if (u.Version < 2 || u.Version > 5) return false;
  std::uint64_t abbrev = 0;
  if (u.Version >= 5) {
    const auto type = static_cast<std::uint8_t>(c.U(1));
    u.AddrSize = static_cast<int>(c.U(1));
    abbrev = c.Offset(u.Is64);
    if (type == dw::kUtType || type == dw::kUtSplitType) return false;
    if (type == dw::kUtSkeleton || type == dw::kUtSplitCompile) c.Skip(8);
  } else {
    abbrev = c.Offset(u.Is64);
    u.AddrSize = static_cast<int>(c.U(1));
  }
  if (!c.ok() || (u.AddrSize != 4 && u.AddrSize != 8)) return false;

  Cursor a(sec.Abbrev, abbrev);
  for (;;) {
    Abbrev ab;
    ab.Code = a.Uleb();
    if (ab.Code == 0 || !a.ok()) break;
    ab.Tag = a.Uleb();
    ab.Children = a.U(1) != 0;
    ab.First = static_cast<std::uint32_t>(u.Specs.size());
    for (;;) {
      AttrSpec s;
      s.Name = a.Uleb();
      s.Form = a.Uleb();
      if (s.Form == dw::kFormImplicitConst) s.Implicit = a.Sleb();
      if ((s.Name == 0 && s.Form == 0) || !a.ok()) break;
      u.Specs.push_back(s);
    }
    ab.Count = static_cast<std::uint32_t>(u.Specs.size()) - ab.First;
    u.Abbrevs.push_back(ab);
  }
  if (!a.ok()) return false;
  if (!std::is_sorted(u.Abbrevs.begin(), u.Abbrevs.end(),
                      [](const Abbrev& x, const Abbrev& y) { return x.Code < y.Code; })) {
    std::sort(u.Abbrevs.begin(), u.Abbrevs.end(), [](const Abbrev& x, const Abbrev& y) { return x.Code < y.Code; });
  }

  Cursor d(sec.Info.first(u.End), c.pos());
  if (!ReadDie(d, u, u.Root) || u.Root.Ab == nullptr) return false;
  if (u.Root.Ab->Children) u.Children = d.pos();
  auto base = [](const Value& v) { return v.K == Value::kSecOffset || v.K == Value::kConst ? v.U : 0; };
  u.StrOffsetsBase = u.Root.StrOffsetsBase.K != Value::kNone ? base(u.Root.StrOffsetsBase) : 8;
  u.AddrBase = u.Root.AddrBase.K != Value::kNone ? base(u.Root.AddrBase) : 8;
  u.RnglistsBase = base(u.Root.RnglistsBase);
  if (const auto low = Address(sec, u, u.Root.Low)) u.Base = *low;
  if (u.Root.StmtList.K == Value::kSecOffset || u.Root.StmtList.K == Value::kConst) {
    u.HasStmtList = true;
    u.StmtList = u.Root.StmtList.U;
  }
  return true;
}

// The entries of unit `u` that hold `pc`: the function, then the calls inlined into it,
// outermost first (as far as they could be decoded).
void FindChain(const Sections& sec, const Unit& u, std::uint64_t pc, std::vector<Die>& chain) {
  if (u.Children == 0) return;
  Cursor c(sec.Info.first(u.End), u.Children);
  std::vector<bool> levels{false};  // whether a level lists the children of a chain entry
  Die d;
  while (!levels.empty() && ReadDie(c, u, d)) {
    if (d.Ab == nullptr) {
      const bool in_chain = levels.back();
      levels.pop_back();
      if (in_chain) return;
      continue;
    }
    const bool function = d.Ab->Tag == dw::kTagSubprogram || d.Ab->Tag == dw::kTagInlinedSubroutine;
    if (HasRanges(d)) {
      if (!Contains(sec, u, d, pc)) {
        if (d.Ab->Children && !SkipChildren(c, u, d)) return;
        continue;
      }
      if (function) chain.push_back(d);
      if (!d.Ab->Children) {
        if (function) return;
        continue;
      }
      levels.push_back(function);
    } else if (d.Ab->Tag == dw::kTagNamespace || d.Ab->Tag == dw::kTagModule) {
      // Functions are defined at the top or in namespaces; declarations, abstract instances
      // and types hold no code.
      if (d.Ab->Children) levels.push_back(false);
    } else if (d.Ab->Children && !SkipChildren(c, u, d)) {
      return;
    }
    if (levels.size() > kMaxDepth) return;
  }
}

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

// Reads the entries of a version-5 directory or file table: their path and directory index.
bool ReadEntries(Cursor& c, const Unit& u, const LineHeader& h, std::vector<LineHeader::File>& out) {
  const std::uint64_t nformats = c.U(1);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> formats;
  for (std::uint64_t i = 0; i < nformats && c.ok(); ++i) {
    const std::uint64_t type = c.Uleb();
    formats.emplace_back(type, c.Uleb());
  }
  const std::uint64_t n = c.Uleb();
  if (!c.ok() || (formats.empty() && n > 0) || n > c.left()) return false;
  // The table's own offset size and address size decode its forms.
  Encoding form_unit = u;
  form_unit.Is64 = h.Is64;
  form_unit.AddrSize = h.AddrSize;
  for (std::uint64_t i = 0; i < n; ++i) {
    LineHeader::File f;
    for (const auto& [type, form] : formats) {
      Value v;
      if (!ReadValue(c, form_unit, form, 0, v)) return false;
      if (type == dw::kLnctPath) f.Name = v;
      if (type == dw::kLnctDirectoryIndex && v.K == Value::kConst) f.Dir = v.U;
    }
    out.push_back(f);
  }
  return c.ok();
}

bool ReadLineHeader(const Sections& sec, const Unit& u, LineHeader& h) {
  if (!u.HasStmtList) return false;
  Cursor c(sec.Line, u.StmtList);
  std::uint64_t len = c.U(4);
  if (len == 0xffffffff) {
    h.Is64 = true;
    len = c.U(8);
  }
  if (!c.ok() || len > c.left()) return false;
  h.End = c.pos() + len;
  h.Version = static_cast<int>(c.U(2));
  if (h.Version < 2 || h.Version > 5) return false;
  h.AddrSize = u.AddrSize;
  if (h.Version >= 5) {
    h.AddrSize = static_cast<int>(c.U(1));
    c.U(1);  // segment selector size
  }
  const std::uint64_t header_length = c.Offset(h.Is64);
  h.Program = c.pos() + header_length;
  h.MinInst = static_cast<std::uint8_t>(c.U(1));
  if (h.Version >= 4) c.U(1);  // maximum operations per instruction: 1 on the machines that run this
  c.U(1);                      // default_is_stmt
  h.LineBase = static_cast<std::int8_t>(c.U(1));
  h.LineRange = static_cast<std::uint8_t>(c.U(1));
  h.OpcodeBase = static_cast<std::uint8_t>(c.U(1));
  if (!c.ok() || h.LineRange == 0 || h.OpcodeBase == 0 || h.Program > h.End) return false;
  h.StdLengths = sec.Line.data() + c.pos();
  c.Skip(h.OpcodeBase - 1u);
  if (h.Version >= 5) {
    std::vector<LineHeader::File> dirs;
    if (!ReadEntries(c, u, h, dirs) || !ReadEntries(c, u, h, h.Files)) return false;
    for (const auto& d : dirs) h.Dirs.push_back(d.Name);
  } else {
    h.Dirs.push_back(u.Root.CompDir);
    for (;;) {
      const char* d = c.CStr();
      if (d == nullptr || *d == 0) break;
      h.Dirs.push_back({Value::kStr, 0, d});
    }
    h.Files.emplace_back();  // numbered from 1
    for (;;) {
      LineHeader::File f;
      f.Name = {Value::kStr, 0, c.CStr()};
      if (f.Name.S == nullptr || *f.Name.S == 0) break;
      f.Dir = c.Uleb();
      c.Uleb();  // modification time
      c.Uleb();  // length
      h.Files.push_back(f);
    }
  }
  return c.ok() && h.End <= sec.Line.size();
}

std::string FilePath(const Sections& sec, const Unit& u, const LineHeader& h, std::uint64_t index) {
  if (index >= h.Files.size()) return "";
  const LineHeader::File& f = h.Files[index];
  const char* name = String(sec, u, f.Name);
  if (name == nullptr) return "";
  const char* dir = f.Dir < h.Dirs.size() ? String(sec, u, h.Dirs[f.Dir]) : nullptr;
  if (name[0] == '/' || dir == nullptr || *dir == 0) return name;
  return std::string(dir) + "/" + name;
}

// Runs the line program up to the row that covers `pc`: its file number and line.
bool LineAt(const Sections& sec, const LineHeader& h, std::uint64_t pc, std::uint64_t& file, std::uint64_t& line) {
  Cursor c(sec.Line.first(h.End), h.Program);
  std::uint64_t addr = 0, f = 1, l = 1;
  bool have_prev = false;
  std::uint64_t prev_addr = 0, prev_file = 0, prev_line = 0;
  // A row of the table: the previous row covers [its address, this address).
  auto row = [&] {
    if (have_prev && prev_addr <= pc && pc < addr) {
      file = prev_file;
      line = prev_line;
      return true;
    }
    have_prev = true;
    prev_addr = addr;
    prev_file = f;
    prev_line = l;
    return false;
  };
  while (c.left() > 0) {
    const auto op = static_cast<std::uint8_t>(c.U(1));
    if (op >= h.OpcodeBase) {
      const unsigned adj = op - h.OpcodeBase;
      addr += (adj / h.LineRange) * h.MinInst;
      l += static_cast<std::uint64_t>(static_cast<std::int64_t>(h.LineBase) + adj % h.LineRange);
      if (row()) return true;
      continue;
    }
    switch (op) {
      case 0: {
        const std::uint64_t len = c.Uleb();
        const std::uint64_t start = c.pos();
        if (len == 0) break;
        const auto sub = static_cast<std::uint8_t>(c.U(1));
        if (sub == dw::kLneEndSequence) {
          if (row()) return true;
          addr = 0;
          f = 1;
          l = 1;
          have_prev = false;
        } else if (sub == dw::kLneSetAddress) {
          addr = c.U(static_cast<int>(std::min<std::uint64_t>(len - 1, 8)));
        }
        c.Seek(start + len);
        break;
      }
      case dw::kLnsCopy:
        if (row()) return true;
        break;
      case dw::kLnsAdvancePc:
        addr += c.Uleb() * h.MinInst;
        break;
      case dw::kLnsAdvanceLine:
        l += static_cast<std::uint64_t>(c.Sleb());
        break;
      case dw::kLnsSetFile:
        f = c.Uleb();
        break;
      case dw::kLnsConstAddPc:
        addr += ((255u - h.OpcodeBase) / h.LineRange) * h.MinInst;
        break;
      case dw::kLnsFixedAdvancePc:
        addr += c.U(2);
        break;
      default:
        for (unsigned i = 0; i < h.StdLengths[op - 1]; ++i) c.Uleb();
        break;
    }
  }
  return false;
}

// The file mapped read-only.
class Mapping {
 public:
  Mapping(int fd, std::size_t size) : size_(size) {
    void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    data_ = p == MAP_FAILED ? nullptr : static_cast<const std::uint8_t*>(p);
  }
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
  std::uint32_t Size = 0;
  std::uint32_t Name = 0;  // in the string table
};

// An address range of a compilation unit.
struct UnitRange {
  std::uint64_t Low = 0, High = 0, Unit = 0;
};

}  // namespace

struct DebugInfo::Impl {
  int Fd = -1;
  std::size_t FileSize = 0;
  std::uintptr_t Bias = 0;
  SectionRef Info, Abbrev, Line, LineStr, Str, StrOffsets, Addr, Ranges, Rnglists, Aranges, Strtab;
  std::vector<Symbol> Symbols;     // by address
  std::vector<UnitRange> Units;    // by low address
  std::vector<std::uint64_t> Heads;  // the offset of every unit header in .debug_info, ascending
  std::unique_ptr<Mapping> Mapped;   // from a lookup to Unmap

  ~Impl() {
    if (Fd >= 0) ::close(Fd);
  }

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

bool DebugInfo::Impl::ReadSections(const std::uint8_t* base) {
  using Ehdr = ElfW(Ehdr);
  using Shdr = ElfW(Shdr);
  using Sym = ElfW(Sym);
  if (FileSize < sizeof(Ehdr)) return false;
  Ehdr eh;
  std::memcpy(&eh, base, sizeof eh);
  const unsigned char data = std::endian::native == std::endian::little ? ELFDATA2LSB : ELFDATA2MSB;
  const unsigned char cls = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != cls || eh.e_ident[EI_DATA] != data ||
      eh.e_shentsize != sizeof(Shdr) || eh.e_shoff == 0 || eh.e_shoff > FileSize) {
    return false;
  }
  auto section = [&](std::size_t i, Shdr& out) {
    if (i >= (FileSize - eh.e_shoff) / sizeof(Shdr)) return false;
    std::memcpy(&out, base + eh.e_shoff + i * sizeof(Shdr), sizeof out);
    return true;
  };
  Shdr first;
  if (!section(0, first)) return false;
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
    std::sort(Symbols.begin(), Symbols.end(), [](const Symbol& a, const Symbol& b) { return a.Addr < b.Addr; });
    Symbols.shrink_to_fit();
  }
  return true;
}

void DebugInfo::Impl::IndexUnits(const Sections& sec) {
  // Every unit header.
  for (Cursor c(sec.Info, 0); c.left() > 0;) {
    const std::uint64_t at = c.pos();
    std::uint64_t len = c.U(4);
    if (len == 0xffffffff) len = c.U(8);
    if (!c.ok() || len > c.left()) break;
    Heads.push_back(at);
    c.Skip(len);
  }
  // The ranges .debug_aranges gives, by unit.
  std::unordered_set<std::uint64_t> covered;
  for (Cursor c(sec.Aranges, 0); c.left() > 0;) {
    std::uint64_t len = c.U(4);
    bool is64 = false;
    if (len == 0xffffffff) {
      is64 = true;
      len = c.U(8);
    }
    if (!c.ok() || len > c.left()) break;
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
      at = head + (at - head + tuple - 1) / tuple * tuple;
      Cursor t(sec.Aranges.first(end), at);
      while (t.left() >= tuple) {
        const std::uint64_t low = t.U(addr_size), size = t.U(addr_size);
        if (low == 0 && size == 0) break;
        // A function the linker dropped lies at 0 (or at an all-ones tombstone).
        if (low == 0 || size == 0 || low + size < low) continue;
        Units.push_back({low, low + size, unit});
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
      return false;
    });
  }
  std::sort(Units.begin(), Units.end(), [](const UnitRange& a, const UnitRange& b) { return a.Low < b.Low; });
  Units.shrink_to_fit();
  Heads.shrink_to_fit();
}

const char* DebugInfo::Impl::SymbolAt(const std::uint8_t* base, std::uint64_t pc) const {
  auto it = std::upper_bound(Symbols.begin(), Symbols.end(), pc,
                             [](std::uint64_t a, const Symbol& s) { return a < s.Addr; });
  // Symbols may nest (an alias of another size): look back over those that start at or before pc.
  for (int i = 0; i < 4 && it != Symbols.begin(); ++i) {
    --it;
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
  auto it = std::upper_bound(Heads.begin(), Heads.end(), offset);
  if (it == Heads.begin() || loaded.size() >= 16) return nullptr;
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
    if (ref->K != Value::kRef || hops >= kMaxHops) continue;
    const Unit* ru = UnitOf(sec, ref->U, u, loaded);
    if (ru == nullptr) continue;
    Cursor c(sec.Info.first(ru->End), ref->U);
    Die target;
    if (!ReadDie(c, *ru, target) || target.Ab == nullptr) continue;
    if (const char* s = NameOf(sec, *ru, target, loaded, hops + 1)) return s;
  }
  return String(sec, u, d.Name);
}

void DebugInfo::Impl::Lookup(const std::uint8_t* base, std::uint64_t pc, std::vector<Frame>& out) const {
  const Sections sec = Map(base);
  const char* symbol = SymbolAt(base, pc);
  const std::size_t first = out.size();

  auto it = std::upper_bound(Units.begin(), Units.end(), pc,
                             [](std::uint64_t a, const UnitRange& r) { return a < r.Low; });
  Unit u;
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
    if (out.size() == first) out.push_back({});
    out.back().Function = symbol;
  }
}

DebugInfo::DebugInfo(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DebugInfo::~DebugInfo() = default;

std::unique_ptr<DebugInfo> DebugInfo::Open(const std::string& path, std::uintptr_t bias) {
  auto impl = std::make_unique<Impl>();
  impl->Bias = bias;
  impl->Fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (impl->Fd < 0) return nullptr;
  struct stat st;
  if (::fstat(impl->Fd, &st) != 0 || st.st_size <= 0) return nullptr;
  impl->FileSize = static_cast<std::size_t>(st.st_size);
  Mapping m(impl->Fd, impl->FileSize);
  if (m.data() == nullptr || !impl->ReadSections(m.data())) return nullptr;
  impl->IndexUnits(impl->Map(m.data()));
  return std::unique_ptr<DebugInfo>(new DebugInfo(std::move(impl)));
}

void DebugInfo::Lookup(std::uintptr_t pc, std::vector<Frame>& out) {
  if (pc < impl_->Bias) return;
  if (impl_->Mapped == nullptr) impl_->Mapped = std::make_unique<Mapping>(impl_->Fd, impl_->FileSize);
  if (impl_->Mapped->data() == nullptr) return;
  const std::size_t first = out.size();
  impl_->Lookup(impl_->Mapped->data(), pc - impl_->Bias, out);
  for (std::size_t i = first; i < out.size(); ++i) out[i].PC = pc;
}

void DebugInfo::Unmap() { impl_->Mapped.reset(); }

}  // namespace orvane::common::lib::stacktrace
