// What every answer record of the 0400 applet shares: its field table, the decoding loop that
// table drives over the children of one container (or nested) element, and the decoders of the
// field encodings.
//
// Field table: each record package declares, beside its record, `Fields(v, record)` (found by
// argument-dependent lookup), which calls for every field, in the record's field order,
//
//   v(0x05, "Locked", r.Locked, types::AsFlag{"Locked must be 1 byte long"});
//
// with the field's tag in the container, its name (the key of its printed forms), the member
// and its encoding with the row's error text or context. The one table drives decoding
// (`DecodeFields`), the tools' JSON form (json.h) and the REST service's answers.
//
// Field encodings (the widths a container writer must keep):
//
//   AsTerminalID  terminal id      8 bytes, codec::NewTerminalID
//   AsNumber      decimal number   0 to 8 bytes of BCD8, least significant byte first; empty is 0
//   AsTime        packed time      8 bytes, bcd::UnpackTime
//   AsInt16       16-bit number    exactly 2 bytes, big-endian, signed
//   AsUint16      16-bit number    exactly 2 bytes, big-endian, unsigned
//   AsFlag        flag             exactly 1 byte; 00 is true, every other byte false
//   AsByte        byte             exactly 1 byte (a number or a one-byte enumeration)
//   AsBytes       bytes            any length, or `Min` to `Max` bytes when a message is given
//                                  (signatures exactly 64, encrypted data at most 256)
//   AsSecret      bytes            any length; a key, left out of every printed form
//   AsNested      nested           a constructed element (tags 80, 81, 82) decoded by the
//                                  nested record's own table
//
// Errors: terminal ids, decimal numbers, packed times and nested records keep their own
// decoder's error and add the row's context message; the other encodings fail with a new error
// whose text is the row's message. In both, a "%x" in the message prints the field's value cut
// to its first 8 bytes.
//
// Thread safety: stateless functions.
#pragma once

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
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
// Adds a nested record's context message to its error.
errors::Error NestedFailed(const errors::Error& err, std::string_view context);

// The field encodings of the table (see above), each with the row's message (or context), and
// each a decoder of one element's value.
template <auto Read>
struct Encoding {
  std::string_view Message;
  auto operator()(Value v) const { return Read(v, Message); }
};
using AsTerminalID = Encoding<&ReadTerminalID>;
using AsNumber = Encoding<&ReadNumber>;
using AsTime = Encoding<&ReadTime>;
using AsInt16 = Encoding<&ReadInt16>;
using AsUint16 = Encoding<&ReadUint16>;
using AsFlag = Encoding<&ReadFlag>;
using AsByte = Encoding<&ReadByte>;
struct AsBytes {
  std::size_t Min = 0;
  std::size_t Max = std::numeric_limits<std::size_t>::max();
  std::string_view Message = {};  // empty: any length
  errors::Result<Bytes> operator()(Value v) const {
    return Message.empty() ? ReadBytes(v) : ReadBytes(v, Min, Max, Message);
  }
};
struct AsSecret {
  errors::Result<Bytes> operator()(Value v) const { return ReadBytes(v); }
};
struct AsNested {
  std::string_view Message;
};

// True for the encoding of a field no printed form shows.
template <class As>
inline constexpr bool kSecret = std::is_same_v<As, AsSecret>;

// A record with a field table.
struct AnyRow {
  template <class... A>
  void operator()(const A&...) const {}
};
template <class R>
concept HasFields = requires(AnyRow v, R& r) { Fields(v, r); };

// The value type of a member: T of std::optional<T>, else the member's type.
template <class T>
struct ValueOf {
  using type = T;
};
template <class T>
struct ValueOf<std::optional<T>> {
  using type = T;
};

// Stores a decoded value into a field (plain or optional; a byte into an enumeration); passes a
// failure on.
template <class D, class T>
errors::Result<void> Set(D& dst, errors::Result<T> v) {
  if (!v) return std::unexpected(std::move(v).error());
  using M = typename ValueOf<D>::type;
  if constexpr (std::is_enum_v<M>) {
    dst = static_cast<M>(*v);
  } else {
    dst = std::move(*v);
  }
  return {};
}

template <class R>
errors::Result<void> DecodeFields(const tlv::TVS& children, std::uint8_t parent, tlv::UTags& unknown, R& record);

// Reads one element into its member by the row's encoding.
template <class D, class As>
  requires std::invocable<const As&, Value>
errors::Result<void> ReadField(const tlv::TV& tv, D& dst, const As& as, tlv::UTags& /*unknown*/) {
  return Set(dst, as(tv.Value));
}
// A nested record: decoded from the element's children with its own tag and a fresh list of
// unknown paths, and stored whether or not it failed. On success its unknown paths join
// `unknown`; on failure they are dropped and its error gets the context message.
template <class N>
errors::Result<void> ReadField(const tlv::TV& tv, std::optional<N>& dst, const AsNested& as, tlv::UTags& unknown) {
  tlv::UTags inner = tlv::NewUTags();
  N record{};
  auto r = DecodeFields(tv.TVs, tv.Tag, inner, record);
  dst = std::move(record);
  if (!r) return NestedFailed(r.error(), as.Message);
  unknown.insert(unknown.end(), inner.begin(), inner.end());
  return {};
}

// Decodes the children by the record's table, in the order they arrive. A known tag is read
// once (a second one fails with the reason "duplicate tag" and the context "tag %02x found more
// than 1 time"); any other tag adds the path (parent, tag) to `unknown`, once per occurrence.
// Stops at the first error, leaving `record` and `unknown` as filled so far.
template <class R>
errors::Result<void> DecodeFields(const tlv::TVS& children, std::uint8_t parent, tlv::UTags& unknown, R& record) {
  tlv::SingleTagReader seen;
  for (const tlv::TV& tv : children) {
    bool known = false;
    errors::Result<void> read;
    auto match = [&](std::uint8_t tag, std::string_view, auto& member, const auto& as) {
      if (known || tag != tv.Tag) return;
      known = true;
      read = seen.Read(tv, [&](const tlv::TV& t) { return ReadField(t, member, as, unknown); });
    };
    Fields(match, record);
    if (!known) {
      unknown.push_back(tlv::OID{parent, tv.Tag});
    } else if (!read) {
      return read;
    }
  }
  return {};
}

}  // namespace orvane::common::lib::applet::applet0400::types
