// Format-5 requests from untrusted bytes: the gateway's path check and the decoder must never
// fault, they give the same over the tree and in place (the gateway's way), and a request whose
// leaves all lie in the table decodes into files whose written form decodes back to the same
// fields.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "orvane/common/lib/codec/stream.h"
#include "orvane/common/lib/tlv/tlv.h"
#include "orvane/gw/message/message5/message5.h"

namespace {

namespace codec = orvane::common::lib::codec;
namespace tlv = orvane::common::lib::tlv;
namespace m5 = orvane::gw::message::message5;

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The input is the request value; wrap it in its element as the gateway does.
  auto head = tlv::SizeBytes(static_cast<std::int64_t>(size));
  if (!head) return 0;
  std::vector<std::uint8_t> element{0x8A};
  element.insert(element.end(), head->begin(), head->end());
  element.insert(element.end(), data, data + size);
  auto tree = tlv::Decode(element);
  if (!tree || tree->empty()) return 0;

  bool known = true;
  for (const auto& path : tree->TagList()) known = known && m5::RequestV5TagNames.contains(path.String());

  m5::Request req;
  auto res = req.Decode(tree->front().TVs);
  (void)req.Validate();

  // In place: the same first foreign path (TagList lists paths in document order) and decoding.
  auto root = tlv::DecodeView(0x8A, std::span<const std::uint8_t>(data, size));
  Check(root.has_value());
  std::string foreign;
  tlv::EachLeaf(*root, [&](const tlv::OID& path, const tlv::TVView&) {
    if (m5::RequestV5TagNames.contains(path.String())) return true;
    foreign = path.String();
    return false;
  });
  std::string first;
  for (const auto& path : tree->TagList()) {
    if (first.empty() && !m5::RequestV5TagNames.contains(path.String())) first = path.String();
  }
  Check(foreign == first && known == foreign.empty());
  m5::Request in_place;
  auto res2 = in_place.Decode(root->TVs);
  Check(res.has_value() == res2.has_value());
  if (!res) Check(res.error().Text() == res2.error().Text());
  if (res) Check(in_place.Files.size() == req.Files.size() && in_place.TerminalID == req.TerminalID);

  if (!res || !known) return 0;
  for (const auto& f : req.Files) {
    codec::BufferWriter w;
    Check(f.Write(w).second.IsNil());
    auto tvs = tlv::Decode(w.Bytes);
    Check(tvs.has_value());
    m5::File back;
    Check(back.Decode(*tvs).has_value());
    Check(back.Type == f.Type && back.Version == f.Version && back.Header == f.Header && back.Body == f.Body &&
          back.CryptoParamSet == f.CryptoParamSet && back.Tag == f.Tag);
  }
  return 0;
}
