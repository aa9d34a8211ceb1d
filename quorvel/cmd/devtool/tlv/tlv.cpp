#include "quorvel/cmd/devtool/tlv/tlv.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "orvane/common/lib/codec/hex.h"
#include "orvane/common/lib/format/format.h"
#include "orvane/common/lib/logger/logger.h"
#include "orvane/common/lib/tlv/tlv.h"
#include "quorvel/cmd/command/command.h"
#include "quorvel/cmd/devtool/osfile/osfile.h"

namespace quorvel::cmd::devtool::tlv {
namespace {

namespace codec = ::orvane::common::lib::codec;
namespace format = ::orvane::common::lib::format;
namespace logger = ::orvane::common::lib::logger;
namespace lib = ::orvane::common::lib::tlv;

// Groups that repeat in receipt bodies: the items, the payments and the extra records.
lib::RepeatMap NewRepeatMap() { return {{"8d.8c", 0}, {"8a.82", 0}, {"8b.8e", 0}}; }

errors::Result<void> RunSize(std::uint32_t size) {
  auto b = lib::SizeBytes(size);
  if (!b) logger::Fatalf("%v", b.error());
  std::fputs(format::Sprintf("%x\n", *b).c_str(), stdout);
  return {};
}

}  // namespace

errors::Result<std::string> Parse(const ParseOptions& o) {
  std::vector<std::uint8_t> data;
  if (!o.File.empty()) {
    std::string content = TRY(osfile::ReadFile(o.File));
    if (o.HexFile) {
      data = TRY(codec::DecodeHex(content));
    } else {
      data.assign(content.begin(), content.end());
    }
  }
  if (!o.Hex.empty()) data = TRY(codec::DecodeHex(o.Hex));
  const lib::TVS tvs = TRY(lib::Decode(data));
  if (!o.OIDList) return tvs.String() + "\n";
  lib::RepeatMap repeat = NewRepeatMap();
  std::string out;
  for (const lib::OIDValue& v : tvs.Values(repeat)) out += format::Sprintf("%+v\n", v);
  return out;
}

void Add(CLI::App* devtool) {
  CLI::App* group = command::Add(devtool, "tlv", "TLV codec tools");  // does nothing alone

  auto p = std::make_shared<ParseOptions>();
  CLI::App* parse = command::Add(group, "parse", "Parse TLV-struct");
  parse->add_option("--file", p->File, "TLV-encoded input file");
  parse->add_flag("--hex-file", p->HexFile, "TLV-encoded input file is hex encoded");
  parse->add_flag("--oid-list", p->OIDList, "Print OID list");
  parse->add_option("--hex", p->Hex, "TLV-encoded hex string");
  command::SetRun(parse, [p]() -> errors::Result<void> {
    const std::string out = TRY(Parse(*p));
    std::fwrite(out.data(), 1, out.size(), stdout);
    return {};
  });

  auto size = std::make_shared<std::uint32_t>(0);
  CLI::App* sz = command::Add(group, "size", "Calculate TLV-size bytes");
  sz->add_option("-s,--size", *size, "Calculate TLV-size bytes")->capture_default_str();
  command::SetRun(sz, [size] { return RunSize(*size); });
}

}  // namespace quorvel::cmd::devtool::tlv
