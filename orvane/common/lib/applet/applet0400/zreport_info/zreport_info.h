// `ZReportInfo`: the information of one Z-report, container A2 of GET ZREPORT INFO.
//
// Fields, tags, encodings and error texts: the table `Fields` below (types/field.h).
//
// Mind the tag order: 06 is the last receipt sequence number, 07 the acknowledgement time and
// 08 the first receipt sequence number.
// Thread safety: a plain value; the decoder is stateless.
#pragma once

#include <cstdint>
#include <optional>
#include <type_traits>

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

// The field table, in field order (see types/field.h).
template <class V, class R>
  requires std::is_same_v<std::remove_const_t<R>, ZReportInfo>
void Fields(V& v, R& r) {
  using namespace types;  // NOLINT: the field encodings
  v(0x01, "TerminalID", r.TerminalID, AsTerminalID{"bad terminal id value %x"});
  v(0x02, "OpenTime", r.OpenTime, AsTime{"bad OpenTime value %x"});
  v(0x03, "CloseTime", r.CloseTime, AsTime{"bad CloseTime value %x"});
  v(0x04, "TotalSaleCount", r.TotalSaleCount, AsInt16{"bad TotalSaleCount value length %x"});
  v(0x05, "TotalRefundCount", r.TotalRefundCount, AsInt16{"bad TotalRefundCount value length %x"});
  v(0x80, "TotalCash", r.TotalCash, AsNested{"failed to decode TotalCash struct"});
  v(0x81, "TotalCard", r.TotalCard, AsNested{"failed to decode TotalCard struct"});
  v(0x82, "TotalVAT", r.TotalVAT, AsNested{"failed to decode TotalVAT struct"});
  v(0x08, "FirstReceiptSeq", r.FirstReceiptSeq, AsNumber{"bad FirstReceiptSeq value %x"});
  v(0x06, "LastReceiptSeq", r.LastReceiptSeq, AsNumber{"bad LastReceiptSeq value %x"});
  v(0x07, "AcknowledgedTime", r.AcknowledgedTime, AsTime{"bad AcknowledgedTime value %x"});
}

// Decodes the children of the container (see account::UnmarshalTLV).
errors::Result<void> UnmarshalTLV(const tlv::TVS& children, std::uint8_t tag, tlv::UTags& unknown,
                                  ZReportInfo& record);

// The JSON form of the tools (types/json.h): `types::JSON(record)`.
using types::to_json;

}  // namespace orvane::common::lib::applet::applet0400::zreport_info
