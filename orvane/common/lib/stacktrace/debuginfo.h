// The names, source files and lines of code addresses of one ELF object of this machine's class
// and byte order (the running executable), read from its symbol table and its DWARF debug
// information (versions 2 to 5) when an address is looked up.
//
// `Open` reads two small indexes and keeps them: the function symbols by address (16 bytes a
// symbol; names stay in the file) and the address ranges of the compilation units (from
// .debug_aranges, and from the units' own ranges where that has none). A lookup decodes, from
// the file mapped read-only, the entries of the one compilation unit that holds the address
// (its function, the calls inlined at the address) and the unit's line program up to the
// address: it costs the size of one unit, not of the program. The mapping stays from the first
// lookup to `Unmap`, which the caller calls after a batch: nothing of the debug sections stays
// resident between batches. Compressed debug sections are taken as absent (names come from the
// symbol table then, without file and line).
//
// Malformed tables never fault: every read is bounded by its section, and what cannot be
// decoded is left out of the answer (no name, or no file and line).
//
// Thread safety: none; one caller at a time (the stack naming lock).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "orvane/common/lib/stacktrace/stacktrace.h"

namespace orvane::common::lib::stacktrace {

class DebugInfo {
 public:
  // The object in file `path` whose image is loaded `bias` bytes above its file addresses.
  // nullptr when the file cannot be read as an ELF object of this machine. Keeps the file open
  // (close-on-exec) for the life of the result.
  static std::unique_ptr<DebugInfo> Open(const std::string& path, std::uintptr_t bias);

  DebugInfo(const DebugInfo&) = delete;
  DebugInfo& operator=(const DebugInfo&) = delete;
  ~DebugInfo();

  // Appends the frames of the run-time address `pc`, innermost first: the calls inlined at it,
  // then the function holding them. `Function` is the name as the tables give it (a mangled
  // linkage name or a plain one; the holding function's from the symbol table when it has one;
  // "" when unknown), `File` the source path as the line tables give it ("" with Line 0 when
  // unknown). Appends nothing when neither a symbol nor a compilation unit holds `pc`.
  void Lookup(std::uintptr_t pc, std::vector<Frame>& out);

  // Unmaps the file until the next lookup.
  void Unmap();

  struct Impl;

 private:
  explicit DebugInfo(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvane::common::lib::stacktrace
