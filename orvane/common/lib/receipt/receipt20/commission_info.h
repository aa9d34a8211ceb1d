// `CommissionInfo`: the commission agent of a receipt line (element 81 of an item, layout.h).
//
// Every record of this package offers the same operations:
//
//   Write(w)        appends the record's elements (never its own tag and length) to `w` in one
//                   write and returns (count, error) of that write; a value the encoder refuses
//                   (layout.h, field.h) writes nothing and is returned as the error.
//   Encode()        the bytes Write would write.
//   UnmarshalTLV(children, parent, found)
//                   fills the record from the children of its element, whose tag is `parent`.
//                   A known tag met twice fails with the reason "duplicate tag" and "tag %02x
//                   found more than 1 time"; an unknown tag appends the path {parent, tag} to
//                   `found` (once per occurrence) and is otherwise passed over. The first
//                   failure ends the call; fields read before it keep their values.
//   Validate()      cuts and checks the record in place; returns every problem found (reason
//                   ErrIllegalDataFormat), empty when there is none. Running it again changes
//                   nothing more and reports the same problems.
//
// Records are plain values that own their texts and bytes; a parent owns its nested records.
// Thread safety: none inside; Validate changes the record, so it runs while nobody else reads it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "orvane/common/lib/codec/stream.h"
#include "orvane/common/lib/errors/errors.h"
#include "orvane/common/lib/receipt/receipt20/field.h"
#include "orvane/common/lib/tlv/tlv.h"

namespace orvane::common::lib::receipt::receipt20 {

namespace errors = ::orvane::common::lib::errors;
namespace tlv = ::orvane::common::lib::tlv;
namespace codec = ::orvane::common::lib::codec;

struct CommissionInfo {
  std::string TIN;    // taxpayer number of the agent, at most 9 bytes after Validate
  std::string PINFL;  // personal identification number, at most 14 bytes after Validate

  // 01 TIN and 02 PINFL, always (also when empty: 01 00 02 00).
  codec::IOResult Write(codec::Writer& w) const { return detail::WriteRecord(*this, w); }
  errors::Result<std::vector<std::uint8_t>> Encode() const { return detail::EncodeRecord(*this); }
  errors::Result<void> UnmarshalTLV(const tlv::TVS& children, std::uint8_t parent, tlv::UTags& found);
  // Cuts only; finds nothing.
  std::vector<errors::Error> Validate();

  void Build(detail::BodyWriter& w) const;

  friend bool operator==(const CommissionInfo&, const CommissionInfo&) = default;
};

}  // namespace orvane::common::lib::receipt::receipt20
