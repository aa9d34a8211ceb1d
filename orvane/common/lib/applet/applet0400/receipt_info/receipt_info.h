// `ReceiptInfo`: the information of one stored receipt, container A3 of GET RECEIPT INFO.
//
//   tag  field          encoding                    error text or context
//   01   TerminalID     terminal id, optional       "bad terminal id value %x"
//   02   ReceiptSeq     decimal number, optional    "bad ReceiptSeq value %x"
//   03   Time           packed time, optional       "bad Time value %x"
//   04   FiscalSign     bytes
//   05   ReceiptType    byte, optional              "bad ReceiptType value length %x"
//   06   OperationType  byte, optional              "bad OperationType value length %x"
//   07   ReceivedCash   decimal number, optional    "bad ReceivedCash value %x"
//   08   ReceivedCard   decimal number, optional    "bad ReceivedCard value %x"
//   09   TotalVAT       decimal number, optional    "bad TotalVAT value %x"
//   0A   ItemsCount     signed 16-bit, optional     "bad ItemsCount value length %x"
//   0C   CipherKey      bytes
//   0E   Extra          bytes
//   0F   ItemsHash      bytes
//
// Tags 0B and 0D are not fields (they are reported as unknown). Receipt and operation types
// keep whatever byte arrives. The JSON form leaves `CipherKey` out.
// Thread safety: a plain value; the decoder is stateless.
#pragma once

#include <cstdint>
#include <optional>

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

// Decodes the children of the container (see account::UnmarshalTLV).
errors::Result<void> UnmarshalTLV(const tlv::TVS& children, std::uint8_t tag, tlv::UTags& unknown,
                                  ReceiptInfo& record);

void to_json(types::JSON& j, const ReceiptInfo& r);

}  // namespace orvane::common::lib::applet::applet0400::receipt_info
