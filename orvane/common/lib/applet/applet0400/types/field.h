// What every answer-record decoder of the 0400 applet shares: the decoding loop over the
// children of one container (or nested) element, and the decoders of the field encodings.
//
// Field encodings (the widths a container writer must keep):
//
//   terminal id      8 bytes, codec::NewTerminalID
//   decimal number   0 to 8 bytes of BCD8, least significant byte first; empty is 0
//   packed time      8 bytes, bcd::UnpackTime
//   16-bit number    exactly 2 bytes, big-endian
//   flag             exactly 1 byte; 00 is true, every other byte false
//   byte             exactly 1 byte
//   bytes            any length (signatures exactly 64, encrypted data at most 256)
//   nested           a constructed element (tags 80, 81, 82) decoded by its own record decoder
//
// Errors: terminal ids, decimal numbers, packed times and nested records keep their own
// decoder's error and add the row's context message; the other encodings fail with a new error
// whose text is the row's message. In both, a "%x" in the message prints the field's value cut
// to its first 8 bytes.
//
// Thread safety: stateless functions.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "orvane/common/lib/codec/terminal_id.h"
#include "orvane/common/lib/errors/errors.h"
#include "orvane/common/lib/tlv/tlv.h"

namespace orvane::common::lib::applet::applet0400::types {

using Bytes = std::vector<std::uint8_t>;
using Time = std::chrono::sys_seconds;
using Value = std::span<const std::uint8_t>;

// A record decoder: fills `record` from the children of one element whose tag is `tag`,
// appending the (tag, child tag) path of every child it does not know to `unknown`.
template <class R>
using Unmarshal = errors::Result<void> (*)(const tlv::TVS& children, std::uint8_t tag, tlv::UTags& unknown, R& record);

// One known field of a record: its tag and how its element is stored into the record.
template <class R>
struct Field {
  std::uint8_t Tag;
  errors::Result<void> (*Read)(const tlv::TV& tv, R& record, tlv::UTags& unknown);
};

// Decodes the children in the order they arrive. A known tag is read once (a second one fails
// with the reason "duplicate tag" and the context "tag %02x found more than 1 time"); any other
// tag adds the path (parent, tag) to `unknown`, once per occurrence. Stops at the first error,
// leaving `record` and `unknown` as filled so far.
template <class R, std::size_t N>
errors::Result<void> DecodeFields(const tlv::TVS& children, std::uint8_t parent, tlv::UTags& unknown, R& record,
                                  const std::array<Field<R>, N>& fields) {
  tlv::SingleTagReader seen;
  for (const tlv::TV& tv : children) {
    const Field<R>* field = nullptr;
    for (const Field<R>& f : fields) {
      if (f.Tag == tv.Tag) {
        field = &f;
        break;
      }
    }
    if (field == nullptr) {
      unknown.push_back(tlv::OID{parent, tv.Tag});
      continue;
    }
    TRY(seen.Read(tv, [&](const tlv::TV& t) { return field->Read(t, record, unknown); }));
  }
  return {};
}

// Stores a decoded value into a field (plain or optional); passes a failure on.
template <class D, class T>
errors::Result<void> Set(D& dst, errors::Result<T> v) {
  if (!v) return std::unexpected(std::move(v).error());
  dst = std::move(*v);
  return {};
}

errors::Result<codec::TerminalID> ReadTerminalID(Value v, std::string_view context);
errors::Result<std::uint64_t> ReadNumber(Value v, std::string_view context);
errors::Result<Time> ReadTime(Value v, std::string_view context);
errors::Result<std::int16_t> ReadInt16(Value v, std::string_view message);
errors::Result<std::uint16_t> ReadUint16(Value v, std::string_view message);
errors::Result<bool> ReadFlag(Value v, std::string_view message);
errors::Result<std::uint8_t> ReadByte(Value v, std::string_view message);
// A copy of the value.
errors::Result<Bytes> ReadBytes(Value v);
// A copy of a value of `min` to `max` bytes.
errors::Result<Bytes> ReadBytes(Value v, std::size_t min, std::size_t max, std::string_view message);

// A one-byte enumeration.
template <class E>
errors::Result<E> ReadEnum(Value v, std::string_view message) {
  auto b = ReadByte(v, message);
  if (!b) return std::unexpected(std::move(b).error());
  return static_cast<E>(*b);
}

// A nested record: decoded from the element's children with its own tag and a fresh list of
// unknown paths, and stored whether or not it failed. On success its unknown paths join
// `unknown`; on failure they are dropped and its error gets the context message.
template <class N>
errors::Result<void> ReadNested(const tlv::TV& tv, std::optional<N>& dst, Unmarshal<N> unmarshal, tlv::UTags& unknown,
                                errors::Site context) {
  tlv::UTags inner = tlv::NewUTags();
  N record{};
  auto r = unmarshal(tv.TVs, tv.Tag, inner, record);
  dst = std::move(record);
  if (!r) {
    errors::Errorsfl(r.error(), context.location, context.format);
    return r;
  }
  unknown.insert(unknown.end(), inner.begin(), inner.end());
  return {};
}

}  // namespace orvane::common::lib::applet::applet0400::types
