// `ZReportFile`: the drive's signed, encrypted file of one closed Z-report, container A4 of GET
// ZREPORT FILE. The service sends the container bytes as they came to the operator; the
// Z-report file readers decode stored containers with this decoder too.
//
//   tag  field          encoding                          error text or context
//   01   TerminalID     terminal id, optional             "bad terminal id value %x"
//   02   CloseTime      packed time, optional             "bad close time value %x"
//   03   Signature      bytes, exactly 64                 "bad signature value length %x"
//   04   EncryptedData  bytes, at most 256 (0 accepted)   "bad ecrypted data value length %x"
//   05   Index          signed 16-bit, optional           "bad Index value length %x"
//
// Thread safety: a plain value; the decoder is stateless.
#pragma once

#include <cstdint>
#include <optional>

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

// Decodes the children of the container (see account::UnmarshalTLV).
errors::Result<void> UnmarshalTLV(const tlv::TVS& children, std::uint8_t tag, tlv::UTags& unknown,
                                  ZReportFile& record);

void to_json(types::JSON& j, const ZReportFile& r);

}  // namespace orvane::common::lib::applet::applet0400::zreport_file
