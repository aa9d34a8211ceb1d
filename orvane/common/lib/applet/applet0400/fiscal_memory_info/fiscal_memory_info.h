// `FiscalMemoryInfo`: the state of the fiscal memory, answer container A1.
//
// Fields, tags, encodings and error texts: the table `Fields` below (types/field.h).
//
// (The field names keep the drive protocol's spelling "Accomulator".)
// Thread safety: a plain value; the decoder is stateless.
#pragma once

#include <cstdint>
#include <optional>
#include <type_traits>

#include "orvane/common/lib/applet/applet0400/account/account.h"
#include "orvane/common/lib/applet/applet0400/types/field.h"
#include "orvane/common/lib/applet/applet0400/types/json.h"

namespace orvane::common::lib::applet::applet0400::fiscal_memory_info {

// The container tag.
inline constexpr std::uint8_t kTag = 0xA1;

struct FiscalMemoryInfo {
  std::optional<codec::TerminalID> TerminalID;
  std::optional<std::uint64_t> ReceiptSeq;
  std::optional<types::Time> LastOperationTime;
  std::optional<types::Time> FirstUnacknowledgedReceiptTime;
  std::optional<std::int16_t> ZReportsCount;
  std::optional<std::int16_t> ReceiptsCount;
  std::optional<std::int16_t> ZReportsCapacity;
  std::optional<std::int16_t> ReceiptsCapacity;
  std::optional<std::int16_t> FReportCurrentIndex;
  std::optional<std::int16_t> ZReportCurrentIndex;
  std::optional<std::int16_t> ReceiptCurrentIndex;
  std::optional<std::int16_t> ZReportsAllocated;
  std::optional<std::int16_t> ReceiptsAllocated;
  std::optional<std::int16_t> BorrowedReceiptFilesCount;
  std::optional<account::Account> CashAccomulator;
  std::optional<account::Account> CardAccomulator;
  std::optional<account::Account> VATAccomulator;
};

// The field table, in field order (see types/field.h).
template <class V, class R>
  requires std::is_same_v<std::remove_const_t<R>, FiscalMemoryInfo>
void Fields(V& v, R& r) {
  using namespace types;  // NOLINT: the field encodings
  v(0x01, "TerminalID", r.TerminalID, AsTerminalID{"bad terminal id value %x"});
  v(0x02, "ReceiptSeq", r.ReceiptSeq, AsNumber{"bad ReceiptSeq value %x"});
  v(0x03, "LastOperationTime", r.LastOperationTime, AsTime{"bad LastOperationTime value %x"});
  v(0x04, "FirstUnacknowledgedReceiptTime", r.FirstUnacknowledgedReceiptTime, AsTime{"bad FirstUnacknowledgedReceiptTime value %x"});
  v(0x05, "ZReportsCount", r.ZReportsCount, AsInt16{"bad ZReportsCount value length %x"});
  v(0x06, "ReceiptsCount", r.ReceiptsCount, AsInt16{"bad ReceiptsCount value length %x"});
  v(0x07, "ZReportsCapacity", r.ZReportsCapacity, AsInt16{"bad ZReportsCapacity value length %x"});
  v(0x08, "ReceiptsCapacity", r.ReceiptsCapacity, AsInt16{"bad ReceiptsCapacity value length %x"});
  v(0x09, "FReportCurrentIndex", r.FReportCurrentIndex, AsInt16{"bad FReportCurrentIndex value length %x"});
  v(0x0A, "ZReportCurrentIndex", r.ZReportCurrentIndex, AsInt16{"bad ZReportCurrentIndex value length %x"});
  v(0x0B, "ReceiptCurrentIndex", r.ReceiptCurrentIndex, AsInt16{"bad ReceiptCurrentIndex value length %x"});
  v(0x0C, "ZReportsAllocated", r.ZReportsAllocated, AsInt16{"bad ZReportsAllocated value length %x"});
  v(0x0D, "ReceiptsAllocated", r.ReceiptsAllocated, AsInt16{"bad ReceiptsAllocated value length %x"});
  v(0x0E, "BorrowedReceiptFilesCount", r.BorrowedReceiptFilesCount, AsInt16{"bad BorrowedReceiptFilesCount value length %x"});
  v(0x80, "CashAccomulator", r.CashAccomulator, AsNested{"failed to decode CashAccomulator struct"});
  v(0x81, "CardAccomulator", r.CardAccomulator, AsNested{"failed to decode CardAccomulator struct"});
  v(0x82, "VATAccomulator", r.VATAccomulator, AsNested{"failed to decode VATAccomulator struct"});
}

// Decodes the children of the container (see account::UnmarshalTLV).
errors::Result<void> UnmarshalTLV(const tlv::TVS& children, std::uint8_t tag, tlv::UTags& unknown,
                                  FiscalMemoryInfo& record);

// The JSON form of the tools (types/json.h): `types::JSON(record)`.
using types::to_json;

}  // namespace orvane::common::lib::applet::applet0400::fiscal_memory_info
