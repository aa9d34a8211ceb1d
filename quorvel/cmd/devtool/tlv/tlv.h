// `devtool tlv` ("TLV codec tools"): a group that does nothing alone, with
//   `parse` ("Parse TLV-struct"): decodes TLV data from --file (raw, or hex text with
//       --hex-file) or from --hex (which wins) and prints the tree, one line per element, or
//       with --oid-list every leaf as "path = hex", the item, payment and extra groups
//       (8d.8c, 8a.82, 8b.8e) numbered as "8d.8c[0]"; every failure of the input (file,
//       hex, TLV) is returned and nothing is printed; the text is written as it is made, so
//       memory follows the input, never the output (a deeply nested input prints each level's
//       whole value again); a failed write is returned ("failed to write the output: ...");
//   `size` ("Calculate TLV-size bytes"): prints the length bytes of --size (-s) in lower-case
//       hex; a length above 2097151 ends with a fatal line and prints nothing.
// Both take any positional arguments and ignore them.
//
// Thread safety: start-up registration only, from the main thread.
#pragma once

#include <CLI/CLI.hpp>

#include <functional>
#include <string>
#include <string_view>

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

// The text `parse` prints for the options, handed to `write` in pieces as it is made (see
// TVS::WriteText); `write` returning false stops it with the error "failed to write the
// output". Failures of the input come before the first piece.
errors::Result<void> Parse(const ParseOptions& o, const std::function<bool(std::string_view)>& write);

}  // namespace quorvel::cmd::devtool::tlv
