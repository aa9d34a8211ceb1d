// Test helpers of the answer-record decoders: containers built from hex, one decoding call with
// everything it returns, and a fixed local zone for the times.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvane/common/lib/applet/applet0400/types/field.h"
#include "orvane/common/lib/applet/applet0400/types/json.h"
#include "orvane/common/lib/smartcard/cardtest/scripted_card.h"
#include "orvane/common/lib/tlv/tlv.h"
#include "orvane/common/lib/testenv/zone.h"

namespace orvane::common::lib::applet::applet0400::types::testing {

using Bytes = types::Bytes;

using ::orvane::common::lib::smartcard::cardtest::Hex;  // "0A 0b" -> bytes; blanks are ignored

// One primitive element with a hex value.
inline Bytes T(std::uint8_t tag, std::string_view hex) { return tlv::MustEncode(tag, Hex(hex)); }
// One element with a value of `n` bytes 01 02 03 ...
inline Bytes N(std::uint8_t tag, std::size_t n) {
  Bytes v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i + 1);
  return tlv::MustEncode(tag, v);
}
// One constructed element holding the given elements.
inline Bytes C(std::uint8_t tag, std::initializer_list<Bytes> children) {
  Bytes value;
  for (const Bytes& c : children) value.insert(value.end(), c.begin(), c.end());
  return tlv::MustEncode(tag, value);
}

// Everything one UnmarshalTLV call returns.
template <class R>
struct Decoded {
  R Record{};
  tlv::UTags Unknown;
  errors::Error Err;

  std::string Json() const { return JSON(Record).dump(); }
  std::vector<std::string> Contexts() const {
    std::vector<std::string> out;
    if (!Err.IsNil()) {
      for (const auto& c : Err->CallLog) out.push_back(c.Message);
    }
    return out;
  }
};

// Decodes `container` (one element) and passes its children and tag to `fn`, with an empty list
// of unknown paths.
template <class R>
Decoded<R> Unmarshal(Unmarshal<R> fn, const Bytes& container) {
  Decoded<R> d;
  auto tvs = tlv::Decode(container);
  EXPECT_TRUE(tvs.has_value());
  if (!tvs || tvs->size() != 1) {
    ADD_FAILURE() << "not one element";
    return d;
  }
  auto r = fn(tvs->front().TVs, tvs->front().Tag, d.Unknown, d.Record);
  if (!r) d.Err = r.error();
  return d;
}

// Sets the process's local zone while in scope (POSIX TZ text, "UTC" or "XYZ-5").
using LocalZone = ::orvane::common::lib::testenv::PinnedZone;

// A packed time and its RFC 3339 text in UTC.
inline constexpr const char* kTimeHex = "20 24 01 31 54 12 05 09";
inline constexpr const char* kTimeText = "2024-01-31T12:05:09Z";
// A terminal id and its text.
inline constexpr const char* kTerminalIDHex = "41 42 12 34 56 78 90 12";
inline constexpr const char* kTerminalIDText = "AB123456789012";

}  // namespace orvane::common::lib::applet::applet0400::types::testing
