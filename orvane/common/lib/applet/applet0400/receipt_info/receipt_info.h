// `ReceiptInfo`: the information of one stored receipt, container A3 of GET RECEIPT INFO.
//
// Fields, tags, encodings and error texts: the table `Fields` below (types/field.h).
//
// Tags 0B and 0D are not fields (they are reported as unknown). Receipt and operation types
// keep whatever byte arrives. `CipherKey` is secret: no printed form shows it.
// Thread safety: a plain value; the decoder is stateless.
#pragma once

#include <cstdint>
#include <optional>
#include <type_traits>

#include "orvane/common/lib/applet/applet0400/fiscal_sign_info/fiscal_sign_info.h"
#include "orvane/common/lib/applet/applet0400/types/field.h"
#include "orvane/common/lib/applet/applet0400/types/json.h"
#include "orvane/common/lib/applet/applet0400/types/types.h"

namespace orvane::common::lib::applet::applet0400::receipt_info {

// The container tag.
inline constexpr std::uint8_t kTag = 0xA3;

struct ReceiptInfo {
  std::optional<codec::TerminalID> TerminalID;
  std::optional<std::uint64_t> ReceiptSeq;
  std::optional<types::Time> Time;
  types::Bytes FiscalSign;
  std::optional<types::ReceiptType> ReceiptType;
  std::optional<types::OperationType> OperationType;
  std::optional<std::uint64_t> ReceivedCash;
  std::optional<std::uint64_t> ReceivedCard;
  std::optional<std::uint64_t> TotalVAT;
  std::optional<std::int16_t> ItemsCount;
  types::Bytes CipherKey;
  types::Bytes Extra;
  types::Bytes ItemsHash;
};

// The field table, in field order (see types/field.h).
template <class V, class R>
  requires std::is_same_v<std::remove_const_t<R>, ReceiptInfo>
void Fields(V& v, R& r) {
  using namespace types;  // NOLINT: the field encodings
  fiscal_sign_info::ReceiptReferenceFields(v, r);
  v(0x05, "ReceiptType", r.ReceiptType, AsByte{"bad ReceiptType value length %x"});
  v(0x06, "OperationType", r.OperationType, AsByte{"bad OperationType value length %x"});
  v(0x07, "ReceivedCash", r.ReceivedCash, AsNumber{"bad ReceivedCash value %x"});
  v(0x08, "ReceivedCard", r.ReceivedCard, AsNumber{"bad ReceivedCard value %x"});
  v(0x09, "TotalVAT", r.TotalVAT, AsNumber{"bad TotalVAT value %x"});
  v(0x0A, "ItemsCount", r.ItemsCount, AsInt16{"bad ItemsCount value length %x"});
  v(0x0C, "CipherKey", r.CipherKey, AsSecret{});
  v(0x0E, "Extra", r.Extra, AsBytes{});
  v(0x0F, "ItemsHash", r.ItemsHash, AsBytes{});
}

// Decodes the children of the container (see account::UnmarshalTLV).
errors::Result<void> UnmarshalTLV(const tlv::TVS& children, std::uint8_t tag, tlv::UTags& unknown,
                                  ReceiptInfo& record);

// The JSON form of the tools (types/json.h): `types::JSON(record)`.
using types::to_json;

}  // namespace orvane::common::lib::applet::applet0400::receipt_info
