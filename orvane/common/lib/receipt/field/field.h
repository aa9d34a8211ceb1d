// Field readers of the TLV receipt bodies, shared by the record decoders of every receipt format
// (format 20 and the older formats 4 to 10): packed numbers, packed times, decimal texts and
// plain texts, each wrapped for tlv::SingleTagReader; and the text cuts of their validation.
//
// Every reader copies what it keeps (records own their bytes); nothing refers to the decoded
// buffer afterwards.
//
// Thread safety: stateless functions.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "orvane/common/lib/codec/terminal_id.h"
#include "orvane/common/lib/errors/errors.h"
#include "orvane/common/lib/tlv/tlv.h"

namespace orvane::common::lib::receipt::field {

namespace codec = ::orvane::common::lib::codec;
namespace errors = ::orvane::common::lib::errors;
namespace tlv = ::orvane::common::lib::tlv;

// The low bits of a number as an integer or enumeration type (a byte number keeps the number
// modulo 256, a short number modulo 65536).
template <class T>
T Narrow(std::uint64_t v) {
  if constexpr (std::is_enum_v<T>) {
    return static_cast<T>(static_cast<std::underlying_type_t<T>>(v));
  } else {
    return static_cast<T>(v);
  }
}

// A packed number (bcd::NewBCD8, then ToLong); an empty value is 0. A refusal gets the context
// `msg` with the value (at most its first 8 bytes).
errors::Result<std::uint64_t> ReadNumber(std::span<const std::uint8_t> v, errors::Site msg);
// A packed time (bcd::UnpackTime); a refusal gets the context `msg` with the value (at most its
// first 8 bytes).
errors::Result<std::chrono::sys_seconds> ReadTime(std::span<const std::uint8_t> v, errors::Site msg);
// A decimal text with "," read as "."; a text that is no number, or a number beyond the range
// of a double, fails with a parse error under the context `msg` (no values).
errors::Result<double> ReadFloat(std::span<const std::uint8_t> v, errors::Site msg);

inline std::string_view AsText(std::span<const std::uint8_t> v) {
  return {reinterpret_cast<const char*>(v.data()), v.size()};
}

// Field readers for tlv::SingleTagReader.
// A text field: a copy of the value's bytes.
inline auto TextInto(std::string& dst) {
  return [&dst](const tlv::TV& t) {
    dst.assign(AsText(t.Value));
    return errors::Error();
  };
}
// A packed number into an integer, an enumeration or an optional of one; narrower types keep
// the low bits of the number. On failure `dst` is left as it was.
template <class T>
auto NumberInto(T& dst, errors::Site msg) {
  return [&dst, msg](const tlv::TV& t) -> errors::Result<void> {
    auto n = ReadNumber(t.Value, msg);
    if (!n) return std::unexpected(std::move(n).error());
    if constexpr (requires { typename T::value_type; dst.emplace(); }) {
      dst = Narrow<typename T::value_type>(*n);
    } else {
      dst = Narrow<T>(*n);
    }
    return {};
  };
}
// A packed time into a time or an optional time. On failure `dst` is left as it was.
template <class T>
auto TimeInto(T& dst, errors::Site msg) {
  return [&dst, msg](const tlv::TV& t) -> errors::Result<void> {
    auto v = ReadTime(t.Value, msg);
    if (!v) return std::unexpected(std::move(v).error());
    dst = *v;
    return {};
  };
}
// A terminal id (codec::NewTerminalID) into an optional one; a refusal gets the context `msg`
// with the value (at most its first 8 bytes). On failure `dst` is left as it was.
inline auto TerminalIDInto(std::optional<codec::TerminalID>& dst, errors::Site msg) {
  return [&dst, msg](const tlv::TV& t) -> errors::Result<void> {
    auto id = codec::NewTerminalID(t.Value);
    if (!id) return errors::Errorsfl(id.error(), msg.location, msg.format, errors::Limit(t.Value));
    dst = *id;
    return {};
  };
}
// A byte field of any length: a copy of the value's bytes.
inline auto BytesInto(std::vector<std::uint8_t>& dst) {
  return [&dst](const tlv::TV& t) {
    dst.assign(t.Value.begin(), t.Value.end());
    return errors::Error();
  };
}
// A decimal text into a double. On failure `dst` is left as it was.
inline auto FloatInto(double& dst, errors::Site msg) {
  return [&dst, msg](const tlv::TV& t) -> errors::Result<void> {
    auto v = ReadFloat(t.Value, msg);
    if (!v) return std::unexpected(std::move(v).error());
    dst = *v;
    return {};
  };
}

// The top level of a receipt body: it must hold exactly one element. Reading stops at the end
// or at a zero tag byte, so the zero fill of a deciphered body ends it. The TLV reader's error
// gets the context "failed to decode receipt tlv struct"; any other count of elements fails
// with `illegal_data_format` and "found %v tlv structs, 1 struct expected" (the count). The
// list refers to `body`, which must outlive it.
errors::Result<tlv::TVS> DecodeBodyTop(std::span<const std::uint8_t> body,
                                       const errors::ErrorFactory& illegal_data_format);

// Text cuts of validation.
// Cuts `s` to at most n bytes; a UTF-8 character the cut would split is dropped whole, so a
// well-formed text stays well-formed (bytes that were malformed before are cut as plain bytes).
void TrimBytes(std::string& s, std::size_t n);
// The length of the first at most n bytes of `s` that TrimBytes would keep.
std::size_t TrimmedSize(std::string_view s, std::size_t n);
// Keeps the first n characters of `s`, a malformed byte counting as one character. When
// characters are dropped, malformed bytes among those kept become U+FFFD.
void CutRunes(std::string& s, std::size_t n);

// The decimal digits of a 128-bit number (sums of two 64-bit values).
std::string DecimalText(unsigned __int128 v);

// The item rules every receipt format validates by (format 20 and the older formats alike).
//
// The text cuts: an empty name becomes "(empty)", then the name is cut to 63 characters, the
// barcode to 63 bytes, the SPIC to 18 bytes and the package code, when the format carries one
// (`package_code` not null), to 20 bytes.
void CutItemTexts(std::string& name, std::string& barcode, std::string& spic, std::string* package_code);

// The amounts of an item.
struct ItemAmounts {
  std::uint64_t Price = 0;
  std::uint64_t Units = 0;
  std::uint64_t VAT = 0;
  std::uint64_t Amount = 0;
  std::uint64_t Discount = 0;
  std::uint64_t Other = 0;
};
// The amount checks: appends to `out`, in this order, one error for each of the price, units,
// VAT, amount, discount and other above `max` ("item price value %v shouldn't exceed %v",
// "item units value %v shouldn't exceed %v", then "item vat value size %v shouldn't exceed %v"
// and likewise "amount", "discount" and "other"), then one when discount plus other (summed
// exactly, never wrapped) exceeds the price ("item total discount %v shouldn't exceed item
// price %v"). Each is a fresh record of `illegal_data_format` with the message as its context.
void CheckItemAmounts(const ItemAmounts& item, std::uint64_t max, const errors::ErrorFactory& illegal_data_format,
                      std::vector<errors::Error>& out);

}  // namespace orvane::common::lib::receipt::field
