/*
 * Decodes compilation units of .debug_info and finds the functions that hold a code address.
 * LoadUnit fills a Unit from its header, abbreviations and root entry; ReadDie needs those
 * abbreviations, and Address and String need the unit's bases to resolve indexed values. ReadDie
 * takes an entry's attributes through ReadValue, which leaves references and indexes unresolved in
 * a tagged Value. FindChain then scans the unit's entries with one forward-moving cursor, passing
 * over subtrees it need not search. Malformed input ends a step with false, and FindChain with the
 * chain gathered so far.
 */
#include "orvane/common/lib/stacktrace/dwarf.h"

namespace orvane::common::lib::stacktrace::dwarf {

// Reads one value of `form`; false when the form is unknown or the section ends.
bool ReadValue(Cursor& c, const Encoding& u, std::uint64_t form, std::int64_t implicit, Value& v,
               int indirections) {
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
      // The stored offset counts from the unit, but a kRef holds a section offset, so it compares
      // directly with cursor positions: 0x2a in a unit at 0x100 becomes 0x12a.
      v = {Value::kRef, u.Offset + c.U(1 << (form - dw::kFormRef1))};
      break;
    case dw::kFormRefUdata:
      v = {Value::kRef, u.Offset + c.Uleb()};
      break;
    case dw::kFormRefAddr:
      // Version 2 stores this reference at address width, later versions at section-offset width.
      // It already counts from the section's start, so the unit's offset is not added.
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
      // The form itself comes from the data here. One level is allowed, so a run of indirect forms
      // cannot drive the recursion deeper.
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
  // Code 0 is the null entry that closes a list of siblings. It succeeds with Ab left null, which
  // is how SkipChildren and FindChain see the end of a level.
  if (code == 0) return true;
  d.Ab = u.Find(code);
  if (d.Ab == nullptr) return false;
  Value v;
  // Each attribute is read, wanted or not, because the next one begins where this one ends.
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
      case dw::kAtSpec: d.Spec = v; break;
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

namespace {

// Skips the children of `d`, whose entry the cursor has just passed.
bool SkipChildren(Cursor& c, const Unit& u, const Die& d) {
  // A sibling reference gives the jump target at once. It is taken only when it points forward and
  // stays within the unit, since a backward jump could make the scan repeat forever. Otherwise the
  // children are read one by one.
  if (d.Sibling.K == Value::kRef && d.Sibling.U > c.pos() && d.Sibling.U <= u.End) {
    c.Seek(d.Sibling.U);
    return c.ok();
  }
  std::size_t depth = 1;
  Die child;
  while (depth > 0) {
    if (!ReadDie(c, u, child) || c.pos() > u.End) return false;
    // Each null entry closes one level and each entry with children opens one: a child with its
    // own list takes depth from 1 to 2, its null back to 1, and the outer null to 0.
    if (child.Ab == nullptr) {
      --depth;
    } else if (child.Ab->Children) {
      if (++depth > kMaxDepth) return false;
    }
  }
  return true;
}

}  // namespace

// The address a value names (an address, or an index into .debug_addr).
std::optional<std::uint64_t> Address(const Sections& sec, const Unit& u, const Value& v) {
  if (v.K == Value::kAddr) return v.U;
  if (v.K != Value::kAddrx) return std::nullopt;
  // The index selects a slot of AddrSize bytes after the base: index 3 with base 8 and 8-byte
  // addresses reads at 8 + 24 = 32.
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
  // Takes two steps: the slot gives an offset, which then finds the text in .debug_str. Index 5
  // with base 8 and 4-byte slots reads at 28.
  const int size = u.Is64 ? 8 : 4;
  Cursor c(sec.StrOffsets, u.StrOffsetsBase);
  c.Skip(v.U * static_cast<std::uint64_t>(size));
  const std::uint64_t off = c.U(size);
  return c.ok() ? StrAt(sec.Str, off) : nullptr;
}

namespace {

bool HasRanges(const Die& d) {
  // A low address without a high one does not bound a range, so it does not count.
  return (d.Low.K != Value::kNone && d.High.K != Value::kNone) || d.Ranges.K != Value::kNone;
}

}  // namespace

namespace {

bool Contains(const Sections& sec, const Unit& u, const Die& d, std::uint64_t pc) {
  // The high end is exclusive, so an address where one function ends and the next begins belongs
  // to the next alone.
  return ForEachRange(sec, u, d, [pc](std::uint64_t low, std::uint64_t high) { return low <= pc && pc < high; });
}

}  // namespace

// Reads the unit whose header is at `offset` of .debug_info: its header, abbreviations and root
// entry. False for units that hold no code (type units) or that cannot be decoded.
bool LoadUnit(const Sections& sec, std::uint64_t offset, Unit& u) {
  u = Unit{};
  u.Offset = offset;
  Cursor c(sec.Info, offset);
  std::uint64_t len = 0;
  if (!c.Length(len, u.Is64)) return false;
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
    // Abbreviations share one Specs vector and keep an index and count into it, so neither its
    // growth nor the sort of Abbrevs below breaks them. After a first one with 3 attributes, the
    // next has First 3.
    ab.First = static_cast<std::uint32_t>(u.Specs.size());
    for (;;) {
      AttrSpec s;
      s.Name = a.Uleb();
      s.Form = a.Uleb();
      // This form's value sits in the abbreviation table itself; left unread, it would be taken
      // for the next name and form.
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

  // Cutting the section at End keeps the root from being read out of the next unit, while
  // positions still count from the section's start.
  Cursor d(sec.Info.first(u.End), c.pos());
  if (!ReadDie(d, u, u.Root) || u.Root.Ab == nullptr) return false;
  if (u.Root.Ab->Children) u.Children = d.pos();
  auto base = [](const Value& v) { return v.K == Value::kSecOffset || v.K == Value::kConst ? v.U : 0; };
  // Without a base attribute, 8 steps over the header of a 32-bit offset table. The bases must be
  // set before the low address is resolved, since that may itself be an index into .debug_addr.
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
      // The children of the innermost chain entry are exhausted, so no deeper call is left to
      // find.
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
      // Blocks that hold `pc` are entered but not added to the chain. For a function, then a
      // block, then an inlined call, levels becomes {false, true, false, true}, and a block's end
      // only resumes the list around it.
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

}  // namespace orvane::common::lib::stacktrace::dwarf
