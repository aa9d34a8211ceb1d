// `ReceiptFile`: the drive's signed, encrypted file of one receipt, container A5 of GET RECEIPT
// FILE. The service stores the container bytes as they came and sends them to the operator; the
// short-receipt file readers and the service decode stored containers with this decoder too.
//
// Fields, tags, encodings and error texts: the table `Fields` below (types/field.h).
//
// `Type` is the receipt type byte (0 purchase, 1 advance, 2 credit); `Index` the file's slot
// index on the drive (the index of the acknowledgement command).
// Thread safety: a plain value; the decoder is stateless.
#pragma once

#include <cstdint>
#include <optional>
#include <type_traits>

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

// The field table, in field order (see types/field.h).
template <class V, class R>
  requires std::is_same_v<std::remove_const_t<R>, ReceiptFile>
void Fields(V& v, R& r) {
  using namespace types;  // NOLINT: the field encodings
  v(0x01, "TerminalID", r.TerminalID, AsTerminalID{"bad terminal id value %x"});
  v(0x02, "ReceiptSeq", r.ReceiptSeq, AsNumber{"bad receipt seq value %x"});
  v(0x03, "Signature", r.Signature, AsBytes{kSignatureSize, kSignatureSize, "bad signature value length %x"});
  v(0x04, "EncryptedData", r.EncryptedData, AsBytes{0, kMaxEncryptedDataSize, "bad ecrypted data value length %x"});
  v(0x05, "Type", r.Type, AsByte{"type must be 1 byte long"});
  v(0x06, "Index", r.Index, AsInt16{"bad Index value length %x"});
}

// Decodes the children of the container (see account::UnmarshalTLV).
errors::Result<void> UnmarshalTLV(const tlv::TVS& children, std::uint8_t tag, tlv::UTags& unknown,
                                  ReceiptFile& record);

// The JSON form of the tools (types/json.h): `types::JSON(record)`.
using types::to_json;

}  // namespace orvane::common::lib::applet::applet0400::receipt_file
