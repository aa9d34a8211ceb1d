// Field writers and text cuts shared by the records of this package (internal).
//
// Thread safety: a BodyWriter belongs to one encoding call; the functions are stateless.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "orvane/common/lib/codec/stream.h"
#include "orvane/common/lib/errors/errors.h"
#include "orvane/common/lib/receipt/field/field.h"
#include "orvane/common/lib/tlv/tlv.h"

namespace orvane::common::lib::receipt::receipt20::detail {

namespace errors = ::orvane::common::lib::errors;
namespace tlv = ::orvane::common::lib::tlv;
namespace codec = ::orvane::common::lib::codec;
namespace field = ::orvane::common::lib::receipt::field;

// Appends elements to one builder. A packed number above 9999999999999999 cannot be written:
// it fails with ErrIllegalDataFormat and "%v value %v shouldn't exceed %v" (the field, the
// value, the limit), and nothing is written after it. Values too long for a length field are
// the builder's failure (reported by Finish).
class BodyWriter {
 public:
  explicit BodyWriter(tlv::Builder& b) : b_(b) {}

  void Number(std::uint8_t tag, std::uint64_t v, std::string_view field);
  void Text(std::uint8_t tag, std::string_view s) {
    if (err_.IsNil()) b_.Add(tag, s);
  }
  void Bytes(std::uint8_t tag, std::span<const std::uint8_t> b) {
    if (err_.IsNil()) b_.Add(tag, b);
  }
  void Time(std::uint8_t tag, std::chrono::sys_seconds t);
  void Open(std::uint8_t tag) {
    if (err_.IsNil()) b_.Open(tag);
  }
  void Close() {
    if (err_.IsNil()) b_.Close();
  }
  tlv::Builder& Builder() { return b_; }
  const errors::Error& Err() const { return err_; }

 private:
  tlv::Builder& b_;
  errors::Error err_;
};

// The elements a record's Build writes, as one byte string.
template <class R>
errors::Result<std::vector<std::uint8_t>> EncodeRecord(const R& r) {
  tlv::Builder b;
  BodyWriter w(b);
  r.Build(w);
  if (!w.Err().IsNil()) return w.Err();
  return std::move(b).Finish();
}

// EncodeRecord written to `out` in one write; an encoding failure writes nothing.
template <class R>
codec::IOResult WriteRecord(const R& r, codec::Writer& out) {
  auto bytes = EncodeRecord(r);
  if (!bytes) return {0, std::move(bytes).error()};
  return out.Write(*bytes);
}

// The field readers are shared with the older receipt formats.
using field::AsText;
using field::BytesInto;
using field::FloatInto;
using field::Narrow;
using field::NumberInto;
using field::ReadFloat;
using field::ReadNumber;
using field::ReadTime;
using field::TerminalIDInto;
using field::TextInto;
using field::TimeInto;

// The text cuts and the item rules are shared with the older receipt formats too.
using field::CheckItemAmounts;
using field::CutItemTexts;
using field::CutRunes;
using field::DecimalText;
using field::TrimBytes;
using field::TrimmedSize;

}  // namespace orvane::common::lib::receipt::receipt20::detail
