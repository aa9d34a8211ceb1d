// `ZReportInfo`: the information of one Z-report, container A2 of GET ZREPORT INFO.
//
//   tag  field             encoding                    error text or context
//   01   TerminalID        terminal id, optional       "bad terminal id value %x"
//   02   OpenTime          packed time, optional       "bad OpenTime value %x"
//   03   CloseTime         packed time, optional       "bad CloseTime value %x"
//   04   TotalSaleCount    signed 16-bit, optional     "bad TotalSaleCount value length %x"
//   05   TotalRefundCount  signed 16-bit, optional     "bad TotalRefundCount value length %x"
//   80   TotalCash         nested Account, optional    "failed to decode TotalCash struct"
//   81   TotalCard         nested Account, optional    "failed to decode TotalCard struct"
//   82   TotalVAT          nested Account, optional    "failed to decode TotalVAT struct"
//   08   FirstReceiptSeq   decimal number, optional    "bad FirstReceiptSeq value %x"
//   06   LastReceiptSeq    decimal number, optional    "bad LastReceiptSeq value %x"
//   07   AcknowledgedTime  packed time, optional       "bad AcknowledgedTime value %x"
//
// Mind the tag order: 06 is the last receipt sequence number, 07 the acknowledgement time and
// 08 the first receipt sequence number.
// Thread safety: a plain value; the decoder is stateless.
#pragma once

#include <cstdint>
#include <optional>

#include "orvane/common/lib/applet/applet0400/account/account.h"
#include "orvane/common/lib/applet/applet0400/types/field.h"
#include "orvane/common/lib/applet/applet0400/types/json.h"

namespace orvane::common::lib::applet::applet0400::zreport_info {

// The container tag.
inline constexpr std::uint8_t kTag = 0xA2;

struct ZReportInfo {
  std::optional<codec::TerminalID> TerminalID;
  std::optional<types::Time> OpenTime;
  std::optional<types::Time> CloseTime;
  std::optional<std::int16_t> TotalSaleCount;
  std::optional<std::int16_t> TotalRefundCount;
  std::optional<account::Account> TotalCash;
  std::optional<account::Account> TotalCard;
  std::optional<account::Account> TotalVAT;
  std::optional<std::uint64_t> FirstReceiptSeq;
  std::optional<std::uint64_t> LastReceiptSeq;
  std::optional<types::Time> AcknowledgedTime;
};

// Decodes the children of the container (see account::UnmarshalTLV).
errors::Result<void> UnmarshalTLV(const tlv::TVS& children, std::uint8_t tag, tlv::UTags& unknown,
                                  ZReportInfo& record);

void to_json(types::JSON& j, const ZReportInfo& r);

}  // namespace orvane::common::lib::applet::applet0400::zreport_info
