// `FiscalSignInfo`: the answer to a receipt registration, container A3.
//
// Fields, tags, encodings and error texts: the table `Fields` below (types/field.h).
//
// The receipt information (receipt_info) shares the container tag and tags 01 to 04 and 0C;
// which record an A3 container holds follows from the command that was sent.
// `CipherKey` is secret: no printed form shows it.
// Thread safety: a plain value; the decoder is stateless.
#pragma once

#include <cstdint>
#include <optional>
#include <type_traits>

#include "orvane/common/lib/applet/applet0400/types/field.h"
#include "orvane/common/lib/applet/applet0400/types/json.h"

namespace orvane::common::lib::applet::applet0400::fiscal_sign_info {

// The container tag.
inline constexpr std::uint8_t kTag = 0xA3;

struct FiscalSignInfo {
  std::optional<codec::TerminalID> TerminalID;
  std::optional<std::uint64_t> ReceiptSeq;
  std::optional<types::Time> Time;
  types::Bytes FiscalSign;
  types::Bytes CipherKey;
};

// The fields both A3 answers begin with (receipt_info's table starts with them too).
template <class V, class R>
void ReceiptReferenceFields(V& v, R& r) {
  using namespace types;  // NOLINT: the field encodings
  v(0x01, "TerminalID", r.TerminalID, AsTerminalID{"bad terminal id value %x"});
  v(0x02, "ReceiptSeq", r.ReceiptSeq, AsNumber{"bad ReceiptSeq value %x"});
  v(0x03, "Time", r.Time, AsTime{"bad Time value %x"});
  v(0x04, "FiscalSign", r.FiscalSign, AsBytes{});
}

// The field table, in field order (see types/field.h).
template <class V, class R>
  requires std::is_same_v<std::remove_const_t<R>, FiscalSignInfo>
void Fields(V& v, R& r) {
  ReceiptReferenceFields(v, r);
  v(0x0C, "CipherKey", r.CipherKey, types::AsSecret{});
}

// Decodes the children of the container (see account::UnmarshalTLV).
errors::Result<void> UnmarshalTLV(const tlv::TVS& children, std::uint8_t tag, tlv::UTags& unknown,
                                  FiscalSignInfo& record);

// The JSON form of the tools (types/json.h): `types::JSON(record)`.
using types::to_json;

}  // namespace orvane::common::lib::applet::applet0400::fiscal_sign_info
