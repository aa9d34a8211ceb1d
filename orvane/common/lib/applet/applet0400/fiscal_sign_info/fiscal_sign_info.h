// `FiscalSignInfo`: the answer to a receipt registration, container A3.
//
//   tag  field       encoding                    error text or context
//   01   TerminalID  terminal id, optional       "bad terminal id value %x"
//   02   ReceiptSeq  decimal number, optional    "bad ReceiptSeq value %x"
//   03   Time        packed time, optional       "bad Time value %x"
//   04   FiscalSign  bytes (the 6-byte fiscal sign)
//   0C   CipherKey   bytes (the key the service encrypts the receipt body with)
//
// The receipt information (receipt_info) shares the container tag and tags 01 to 04 and 0C;
// which record an A3 container holds follows from the command that was sent.
// The JSON form leaves `CipherKey` out (a key is never printed).
// Thread safety: a plain value; the decoder is stateless.
#pragma once

#include <cstdint>
#include <optional>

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

// Decodes the children of the container (see account::UnmarshalTLV).
errors::Result<void> UnmarshalTLV(const tlv::TVS& children, std::uint8_t tag, tlv::UTags& unknown,
                                  FiscalSignInfo& record);

void to_json(types::JSON& j, const FiscalSignInfo& r);

}  // namespace orvane::common::lib::applet::applet0400::fiscal_sign_info
