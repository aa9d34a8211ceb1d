/*
 * Turns a code address into a source file and line through .debug_line. ReadLineHeader must
 * succeed first: it bounds the table, loads the parameters of its opcodes and fills the directory
 * and file lists, whose layout changes with version 5. LineAt then replays the opcodes from the
 * program's start and reports a file number, which FilePath turns into a path with the same
 * header. The header points into the section's bytes, so these must outlive it.
 */
#include "orvane/common/lib/stacktrace/dwarf.h"

namespace orvane::common::lib::stacktrace::dwarf {


namespace {

// Reads the entries of a version-5 directory or file table: their path and directory index.
bool ReadEntries(Cursor& c, const Unit& u, const LineHeader& h, std::vector<LineHeader::File>& out) {
  const std::uint64_t nformats = c.U(1);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> formats;
  for (std::uint64_t i = 0; i < nformats && c.ok(); ++i) {
    const std::uint64_t type = c.Uleb();
    formats.emplace_back(type, c.Uleb());
  }
  const std::uint64_t n = c.Uleb();
  // Bounding the count by the bytes left keeps a damaged table from asking for a huge number of
  // entries; without formats, an entry would take no bytes at all.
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

}  // namespace

bool ReadLineHeader(const Sections& sec, const Unit& u, LineHeader& h) {
  if (!u.HasStmtList) return false;
  Cursor c(sec.Line, u.StmtList);
  std::uint64_t len = 0;
  if (!c.Length(len, h.Is64)) return false;
  h.End = c.pos() + len;
  h.Version = static_cast<int>(c.U(2));
  if (h.Version < 2 || h.Version > 5) return false;
  h.AddrSize = u.AddrSize;
  if (h.Version >= 5) {
    h.AddrSize = static_cast<int>(c.U(1));
    c.U(1);  // segment selector size
  }
  const std::uint64_t header_length = c.Offset(h.Is64);
  // header_length counts from just after its own field: if that ends at 10 and holds 50, the
  // opcodes start at 60.
  h.Program = c.pos() + header_length;
  h.MinInst = static_cast<std::uint8_t>(c.U(1));
  if (h.Version >= 4) c.U(1);  // maximum operations per instruction: 1 on the machines that run this
  c.U(1);                      // default_is_stmt
  h.LineBase = static_cast<std::int8_t>(c.U(1));
  h.LineRange = static_cast<std::uint8_t>(c.U(1));
  h.OpcodeBase = static_cast<std::uint8_t>(c.U(1));
  // LineAt divides by LineRange, and the skip of OpcodeBase - 1 bytes below would wrap around at
  // 0.
  if (!c.ok() || h.LineRange == 0 || h.OpcodeBase == 0 || h.Program > h.End) return false;
  h.StdLengths = sec.Line.data() + c.pos();
  c.Skip(h.OpcodeBase - 1u);
  if (h.Version >= 5) {
    std::vector<LineHeader::File> dirs;
    if (!ReadEntries(c, u, h, dirs) || !ReadEntries(c, u, h, h.Files)) return false;
    for (const auto& d : dirs) h.Dirs.push_back(d.Name);
  } else {
    // Before version 5 the compilation directory is not listed but is directory 0, so the listed
    // ones begin at 1.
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
  // LineAt cuts the section at End without a check of its own and relies on this bound.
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
    // One byte advances both address and line and adds a row. With OpcodeBase 13, LineRange 14,
    // LineBase -5 and MinInst 1, opcode 75 gives adj 62: address + 4, line -5 + 6 = +1.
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
        if (len > c.left()) return false;  // runs past the table: a later seek would wrap back
        const auto sub = static_cast<std::uint8_t>(c.U(1));
        if (sub == dw::kLneEndSequence) {
          // The end address closes the last row. Clearing have_prev then keeps the gap before the
          // next sequence from matching a stale row.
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
        // Advances the address as special opcode 255 would, but adds no row: with OpcodeBase 13
        // and LineRange 14, (255 - 13) / 14 = 17 steps of MinInst.
        addr += ((255u - h.OpcodeBase) / h.LineRange) * h.MinInst;
        break;
      case dw::kLnsFixedAdvancePc:
        addr += c.U(2);
        break;
      default:
        // Opcodes without a case are passed over by their declared operand count. Here op lies
        // from 1 to OpcodeBase - 1, so the index stays within StdLengths.
        for (unsigned i = 0; i < h.StdLengths[op - 1]; ++i) c.Uleb();
        break;
    }
  }
  return false;
}

}  // namespace orvane::common::lib::stacktrace::dwarf
