// The JSON form of the 0400 applet's answer records, as the drive tools print them.
//
// An object per record, written from the record's field table (field.h): the field names as keys
// in the record's field order, secret fields left out; a field without a value (an absent
// optional, an empty byte string) is null; byte strings are standard padded base64; times are
// RFC 3339 in the local zone with its offset ("Z" for offset zero); a terminal id is its
// 14-character text; numbers and enumerations are JSON numbers.
//
// Each record package brings `to_json` into its namespace (`using types::to_json;`), so
// `JSON(record)` works.
// Thread safety: stateless functions (times read the process's TZ setting).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvane/common/lib/applet/applet0400/types/field.h"
#include "orvane/common/lib/applet/applet0400/types/types.h"
#include "orvane/common/lib/codec/terminal_id.h"

namespace orvane::common::lib::applet::applet0400::types {

// Keys keep the order they were written in.
using JSON = nlohmann::ordered_json;

// Standard base64 with padding.
std::string Base64(std::span<const std::uint8_t> b);
// "2024-01-31T12:05:09+05:00" in the local zone.
std::string RFC3339(Time t);

inline JSON ToJSON(const Bytes& b) { return b.empty() ? JSON(nullptr) : JSON(Base64(b)); }
inline JSON ToJSON(Time t) { return RFC3339(t); }
inline JSON ToJSON(const codec::TerminalID& id) { return id.String(); }
inline JSON ToJSON(ReceiptType t) { return static_cast<std::uint8_t>(t); }
inline JSON ToJSON(OperationType t) { return static_cast<std::uint8_t>(t); }
// Numbers, booleans and nested records (through their to_json).
template <class T>
  requires(!std::is_enum_v<T>)
JSON ToJSON(const T& v) {
  return JSON(v);
}
template <class T>
JSON ToJSON(const std::optional<T>& v) {
  return v ? ToJSON(*v) : JSON(nullptr);
}

// The object of a record with a field table.
template <HasFields R>
void to_json(JSON& j, const R& r) {
  j = JSON::object();
  auto put = [&j](std::uint8_t, std::string_view name, const auto& member, const auto& as) {
    if constexpr (!kSecret<std::remove_cvref_t<decltype(as)>>) j[std::string(name)] = ToJSON(member);
  };
  Fields(put, r);
}

}  // namespace orvane::common::lib::applet::applet0400::types
