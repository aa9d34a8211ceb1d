// `devtool tlv` ("TLV codec tools"): a group that does nothing alone, with
//   `parse` ("Parse TLV-struct"): decodes TLV data from --file (raw, or hex text with
//       --hex-file) or from --hex (which wins) and prints the tree, one line per element, or
//       with --oid-list every leaf as "path = hex", the item, payment and extra groups
//       (8d.8c, 8a.82, 8b.8e) numbered as "8d.8c[0]"; every failure is returned and nothing
//       is printed;
//   `size` ("Calculate TLV-size bytes"): prints the length bytes of --size (-s) in lower-case
//       hex; a length above 2097151 ends with a fatal line and prints nothing.
//
// Thread safety: start-up registration only, from the main thread.
#pragma once

#include <CLI/CLI.hpp>

#include <string>

#include "orvane/common/lib/errors/errors.h"

namespace quorvel::cmd::devtool::tlv {

namespace errors = ::orvane::common::lib::errors;

// Registers `tlv`, `tlv parse` and `tlv size` below `devtool`.
void Add(CLI::App* devtool);

struct ParseOptions {
  std::string File;
  bool HexFile = false;
  bool OIDList = false;
  std::string Hex;
};

// The text `parse` prints for the options, or the failure.
errors::Result<std::string> Parse(const ParseOptions& o);

}  // namespace quorvel::cmd::devtool::tlv
