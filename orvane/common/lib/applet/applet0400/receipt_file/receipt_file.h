// `ReceiptFile`: the drive's signed, encrypted file of one receipt, container A5 of GET RECEIPT
// FILE. The service stores the container bytes as they came and sends them to the operator; the
// short-receipt file readers and the service decode stored containers with this decoder too.
//
//   tag  field          encoding                          error text or context
//   01   TerminalID     terminal id, optional             "bad terminal id value %x"
//   02   ReceiptSeq     decimal number, 0 if absent       "bad receipt seq value %x"
//   03   Signature      bytes, exactly 64                 "bad signature value length %x"
//   04   EncryptedData  bytes, at most 256 (0 accepted)   "bad ecrypted data value length %x"
//   05   Type           byte, 0 if absent                 "type must be 1 byte long"
//   06   Index          signed 16-bit, optional           "bad Index value length %x"
//
// `Type` is the receipt type byte (0 purchase, 1 advance, 2 credit); `Index` the file's slot
// index on the drive (the index of the acknowledgement command).
// Thread safety: a plain value; the decoder is stateless.
#pragma once

#include <cstdint>
#include <optional>

#include "orvane/common/lib/applet/applet0400/types/field.h"
#include "orvane/common/lib/applet/applet0400/types/json.h"

namespace orvane::common::lib::applet::applet0400::receipt_file {

// The container tag.
inline constexpr std::uint8_t kTag = 0xA5;
inline constexpr std::size_t kSignatureSize = 64;
inline constexpr std::size_t kMaxEncryptedDataSize = 256;

struct ReceiptFile {
  std::optional<codec::TerminalID> TerminalID;
  std::uint64_t ReceiptSeq = 0;
  types::Bytes Signature;
  types::Bytes EncryptedData;
  std::uint8_t Type = 0;
  std::optional<std::int16_t> Index;
};

// Decodes the children of the container (see account::UnmarshalTLV).
errors::Result<void> UnmarshalTLV(const tlv::TVS& children, std::uint8_t tag, tlv::UTags& unknown,
                                  ReceiptFile& record);

void to_json(types::JSON& j, const ReceiptFile& r);

}  // namespace orvane::common::lib::applet::applet0400::receipt_file
