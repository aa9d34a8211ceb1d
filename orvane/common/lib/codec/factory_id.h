// `FactoryID`: the name of a fiscal drive, the first 18 bytes of the card production life cycle
// data (CPLC) read from every card. Its text form is the key by which the REST service and the
// tools choose a drive.
//
// Byte form, 18 bytes, four ranges:
//
//   0..3    BatchNumber     4..7    WaferID
//   8..11   XY              12..17  GeneratedTime
//
// Text form: every byte as two lower-case hex digits, no separators (36 characters). JSON form:
// that text as a JSON string; an absent id (a default-constructed value) is "".
//
// Values are immutable once built, hold their bytes inline (never the caller's buffer) and may
// be shared freely between threads.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "orvane/common/lib/errors/errors.h"

namespace orvane::common::lib::codec {

class FactoryID {
 public:
  static constexpr std::size_t kSize = 18;

  // No factory id (absent): empty bytes and text.
  FactoryID() = default;

  bool IsEmpty() const { return !set_; }
  // Views of this value's bytes (so not offered on temporaries); empty when absent.
  std::span<const std::uint8_t> Bytes() const& { return {b_.data(), set_ ? kSize : 0}; }
  std::span<const std::uint8_t> GetBatchNumber() const& { return Range(0, 4); }
  std::span<const std::uint8_t> GetWaferID() const& { return Range(4, 4); }
  std::span<const std::uint8_t> GetXY() const& { return Range(8, 4); }
  std::span<const std::uint8_t> GetGeneratedTime() const& { return Range(12, 6); }
  std::span<const std::uint8_t> Bytes() const&& = delete;
  std::span<const std::uint8_t> GetBatchNumber() const&& = delete;
  std::span<const std::uint8_t> GetWaferID() const&& = delete;
  std::span<const std::uint8_t> GetXY() const&& = delete;
  std::span<const std::uint8_t> GetGeneratedTime() const&& = delete;

  // The 36-digit text ("" when absent).
  std::string String() const;
  // True when both have the same length and bytes.
  bool Equals(const FactoryID& other) const { return *this == other; }
  // Four lines "%-14s:%x\n", one per range: label padded to 14, a colon, the bytes in hex.
  std::string Description() const;
  // %s %v: the text; with the + or # flag followed at once by Description(); %q: the text
  // quoted; any other verb prints nothing.
  void Format(format::State& st, char verb) const;

  friend bool operator==(const FactoryID&, const FactoryID&) = default;

 private:
  friend errors::Result<FactoryID> NewFactoryID(std::span<const std::uint8_t> data);
  std::span<const std::uint8_t> Range(std::size_t at, std::size_t n) const {
    return set_ ? std::span<const std::uint8_t>(b_.data() + at, n) : std::span<const std::uint8_t>();
  }
  std::array<std::uint8_t, kSize> b_{};
  bool set_ = false;
};

// The first 18 bytes of `data` (a whole CPLC answer may be passed); fewer fail with "bad
// terminal id value size %v, it should be %v" (the length, 18).
errors::Result<FactoryID> NewFactoryID(std::span<const std::uint8_t> data);
// Hex text (either case, even length) decoded and passed to NewFactoryID, so a longer text
// yields its first 18 bytes; a decoding failure is wrapped with "bad factory id hex string".
errors::Result<FactoryID> NewFactoryID2(std::string_view text);

void to_json(nlohmann::json& j, const FactoryID& id);

}  // namespace orvane::common::lib::codec
