// Operator message frames of formats 5 and 6 and the format-6 records, from untrusted bytes.
//
// The first input byte chooses how the frame is read (version already taken or not, a size
// cap or none); the rest is the stream. A frame read must never take more bytes than the stream
// holds, nor allocate above the cap; a decoded record written back and decoded again must give
// the same bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "orvane/common/lib/codec/crc32.h"
#include "orvane/common/lib/codec/stream.h"
#include "orvane/common/lib/tlv/tlv.h"
#include "orvane/gw/message/frame.h"
#include "orvane/gw/message/message6/message6.h"

namespace {

namespace codec = orvane::common::lib::codec;
namespace tlv = orvane::common::lib::tlv;
namespace msg = orvane::gw::message;
namespace m6 = orvane::gw::message::message6;

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

template <class R>
std::vector<std::uint8_t> Bytes(const R& r) {
  codec::BufferWriter w;
  auto [n, err] = r.Write(w);
  Check(err.IsNil() && n == w.Bytes.size());
  return w.Bytes;
}

// Decodes a record value; when it decodes, its written form must be a fixed point.
template <class R>
void RoundTrip(const std::vector<std::uint8_t>& value, std::uint8_t tag) {
  auto tvs = tlv::Decode(value);
  if (!tvs) return;
  R rec;
  tlv::UTags unknown;
  if (!rec.UnmarshalTLV(*tvs, tag, unknown)) return;
  (void)rec.Validate();
  const auto once = Bytes(rec);
  auto again = tlv::Decode(once);
  Check(again.has_value());
  R rec2;
  tlv::UTags unknown2;
  Check(rec2.UnmarshalTLV(*again, tag, unknown2).has_value());
  Check(unknown2.empty());
  Check(Bytes(rec2) == once);
}

// A request decoded in place (the gateway's way) is the request decoded from the tree: the same
// failure, the same unknown paths, the same record; with no file kept when told so.
void SameInPlace(const std::vector<std::uint8_t>& value) {
  auto tvs = tlv::Decode(value);
  auto view = tlv::DecodeView(value);
  Check(view.has_value() == tvs.has_value());
  if (!tvs) return;
  m6::Request tree_rec, view_rec, none_kept;
  tlv::UTags unknown;
  tlv::UTagPairs pairs, pairs_none;
  auto a = tree_rec.UnmarshalTLV(*tvs, msg::RequestTag, unknown);
  auto b = view_rec.UnmarshalTLV(*view, msg::RequestTag, pairs);
  auto c = none_kept.UnmarshalTLV(*view, msg::RequestTag, pairs_none, 0);
  Check(a.has_value() == b.has_value() && a.has_value() == c.has_value());
  if (!a) {
    Check(a.error().Text() == b.error().Text() && a.error().Text() == c.error().Text());
    return;
  }
  Check(unknown.String() == pairs.String() && pairs.String() == pairs_none.String());
  Check(Bytes(tree_rec) == Bytes(view_rec) && none_kept.Files.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  const std::span<const std::uint8_t> stream(data + 1, size - 1);
  const bool version_read = (mode & 1) != 0;
  const int cap = (mode & 2) != 0 ? static_cast<int>(mode) * 64 : -1;

  codec::BytesReader r(stream);
  msg::Message6 m;
  auto [n, err] = m.Read(r, cap, version_read);
  const std::size_t taken = stream.size() - r.Len();
  Check(n == taken + (version_read ? 1 : 0));
  if (cap > 0) Check(m.TlvBody.size() <= static_cast<std::size_t>(cap));
  // A checksum mismatch still leaves a whole value to decode (so that mutated frames reach the
  // record decoders).
  const bool whole = err.IsNil() || orvane::common::lib::errors::Is(err, msg::ErrBadMessageCRC32);
  if (whole) {
    RoundTrip<m6::Request>(m.TlvBody, msg::RequestTag);
    SameInPlace(m.TlvBody);
    RoundTrip<m6::Response>(m.TlvBody, msg::ResponseTag);
  }
  if (!err.IsNil()) return 0;

  // The frame checks out: its checksum is that of the bytes taken.
  std::vector<std::uint8_t> frame{6};
  frame.insert(frame.end(), stream.begin() + (version_read ? 0 : 1), stream.begin() + static_cast<std::ptrdiff_t>(taken));
  Check(frame.size() >= 7);
  const auto sum = codec::CRC32Bytes(codec::CRC32C(std::span(frame).first(frame.size() - 4)));
  Check(std::equal(sum.begin(), sum.end(), frame.end() - 4));
  Check(std::equal(sum.begin(), sum.end(), m.Crc32.begin(), m.Crc32.end()));
  return 0;
}
