/*
 * Implements the two TLV tools: one decodes input bytes and streams them out as text, the other
 * prints the length bytes for a number. Add binds command-line options to shared storage, and the
 * run callbacks read it later, once parsing has filled it. Parse takes its output sink as a
 * parameter, so the callback alone deals with standard output and errno.
 */
#include "quorvel/cmd/devtool/tlv/tlv.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "orvane/common/lib/codec/hex.h"
#include "orvane/common/lib/format/format.h"
#include "orvane/common/lib/logger/logger.h"
#include "orvane/common/lib/osfile/osfile.h"
#include "orvane/common/lib/tlv/tlv.h"
#include "quorvel/cmd/command/command.h"

namespace quorvel::cmd::devtool::tlv {
namespace {

namespace codec = ::orvane::common::lib::codec;
namespace format = ::orvane::common::lib::format;
namespace logger = ::orvane::common::lib::logger;
namespace osfile = ::orvane::common::lib::osfile;
namespace lib = ::orvane::common::lib::tlv;

// Groups that repeat in receipt bodies: the items, the payments and the extra records.
lib::RepeatMap NewRepeatMap() { return {{"8d.8c", 0}, {"8a.82", 0}, {"8b.8e", 0}}; }

// For 200 the output is c801: the low seven bits 0x48 with the continuation bit 0x80, then 01.
// Reading *b relies on Fatalf ending the process.
errors::Result<void> RunSize(std::uint32_t size) {
  auto b = lib::SizeBytes(size);
  if (!b) logger::Fatalf("%v", b.error());
  std::fputs(format::Sprintf("%x\n", *b).c_str(), stdout);
  return {};
}

}  // namespace

errors::Result<void> Parse(const ParseOptions& o, const std::function<bool(std::string_view)>& write) {
  std::vector<std::uint8_t> data;
  if (!o.File.empty()) {
    std::string content = TRY(osfile::ReadFile(o.File));
    if (o.HexFile) {
      data = TRY(codec::DecodeHex(content));
    } else {
      data.assign(content.begin(), content.end());
    }
  }
  // Replaces the file's bytes, but the file was already read, so a missing or malformed one fails
  // even when Hex is given.
  if (!o.Hex.empty()) data = TRY(codec::DecodeHex(o.Hex));
  const lib::TVS tvs = TRY(lib::Decode(data));
  bool ok = true;
  // Once a write fails, ok stays false and the short circuit keeps write from being called again.
  auto put = [&](std::string_view text) { return ok = ok && write(text); };
  if (!o.OIDList) {
    tvs.WriteText(put);
    put("\n");
  } else {
    // Made anew for each call, so group numbering starts at 0.
    lib::RepeatMap repeat = NewRepeatMap();
    tvs.EachValue(repeat, [&](const lib::OIDValue& v) { return put(format::Sprintf("%+v\n", v)); });
  }
  if (!ok) return errors::Errorf("failed to write the output");
  return {};
}

void Add(CLI::App* devtool) {
  CLI::App* group = command::AddGroup(devtool, "tlv", "TLV codec tools");

  // The options are bound by reference, so the callback's copy of the pointer keeps them alive
  // after Add returns.
  auto p = std::make_shared<ParseOptions>();
  CLI::App* parse = command::Add(group, "parse", "Parse TLV-struct");
  parse->add_option("--file", p->File, "TLV-encoded input file");
  parse->add_flag("--hex-file", p->HexFile, "TLV-encoded input file is hex encoded");
  parse->add_flag("--oid-list", p->OIDList, "Print OID list");
  parse->add_option("--hex", p->Hex, "TLV-encoded hex string");
  command::AcceptAnyArguments(parse);
  command::SetRun(parse, [p]() -> errors::Result<void> {
    int failed = 0;  // errno of a failed write to standard output
    auto out = Parse(*p, [&](std::string_view text) {
      if (std::fwrite(text.data(), 1, text.size(), stdout) == text.size()) return true;
      // Saved at once, before a later call can change errno.
      failed = errno;
      return false;
    });
    // Output is buffered, so a write error may first show at the flush.
    if (out && std::fflush(stdout) != 0) failed = errno;
    if (failed != 0) return errors::Errorf("failed to write the output: %s", std::strerror(failed));
    return out;
  });

  auto size = std::make_shared<std::uint32_t>(0);
  CLI::App* sz = command::Add(group, "size", "Calculate TLV-size bytes");
  command::AcceptAnyArguments(sz);
  sz->add_option("-s,--size", *size, "Calculate TLV-size bytes")->capture_default_str();
  command::SetRun(sz, [size] { return RunSize(*size); });
}

}  // namespace quorvel::cmd::devtool::tlv
