// `ZReportFile`: the drive's signed, encrypted file of one closed Z-report, container A4 of GET
// ZREPORT FILE. The service sends the container bytes as they came to the operator; the
// Z-report file readers decode stored containers with this decoder too.
//
// Fields, tags, encodings and error texts: the table `Fields` below (types/field.h).
//
// Thread safety: a plain value; the decoder is stateless.
#pragma once

#include <cstdint>
#include <optional>
#include <type_traits>

#include "orvane/common/lib/applet/applet0400/types/field.h"
#include "orvane/common/lib/applet/applet0400/types/json.h"

namespace orvane::common::lib::applet::applet0400::zreport_file {

// The container tag.
inline constexpr std::uint8_t kTag = 0xA4;
inline constexpr std::size_t kSignatureSize = 64;
inline constexpr std::size_t kMaxEncryptedDataSize = 256;

struct ZReportFile {
  std::optional<codec::TerminalID> TerminalID;
  std::optional<types::Time> CloseTime;
  types::Bytes Signature;
  types::Bytes EncryptedData;
  std::optional<std::int16_t> Index;
};

// The field table, in field order (see types/field.h).
template <class V, class R>
  requires std::is_same_v<std::remove_const_t<R>, ZReportFile>
void Fields(V& v, R& r) {
  using namespace types;  // NOLINT: the field encodings
  v(0x01, "TerminalID", r.TerminalID, AsTerminalID{"bad terminal id value %x"});
  v(0x02, "CloseTime", r.CloseTime, AsTime{"bad close time value %x"});
  v(0x03, "Signature", r.Signature, AsBytes{kSignatureSize, kSignatureSize, "bad signature value length %x"});
  v(0x04, "EncryptedData", r.EncryptedData, AsBytes{0, kMaxEncryptedDataSize, "bad ecrypted data value length %x"});
  v(0x05, "Index", r.Index, AsInt16{"bad Index value length %x"});
}

// Decodes the children of the container (see account::UnmarshalTLV).
errors::Result<void> UnmarshalTLV(const tlv::TVS& children, std::uint8_t tag, tlv::UTags& unknown,
                                  ZReportFile& record);

// The JSON form of the tools (types/json.h): `types::JSON(record)`.
using types::to_json;

}  // namespace orvane::common::lib::applet::applet0400::zreport_file
