// `FiscalMemoryInfo`: the state of the fiscal memory, answer container A1.
//
//   tag  field                           encoding                      error text or context
//   01   TerminalID                      terminal id, optional         "bad terminal id value %x"
//   02   ReceiptSeq                      decimal number, optional      "bad ReceiptSeq value %x"
//   03   LastOperationTime               packed time, optional         "bad LastOperationTime value %x"
//   04   FirstUnacknowledgedReceiptTime  packed time, optional         "bad FirstUnacknowledgedReceiptTime value %x"
//   05   ZReportsCount                   signed 16-bit, optional       "bad ZReportsCount value length %x"
//   06   ReceiptsCount                   signed 16-bit, optional       "bad ReceiptsCount value length %x"
//   07   ZReportsCapacity                signed 16-bit, optional       "bad ZReportsCapacity value length %x"
//   08   ReceiptsCapacity                signed 16-bit, optional       "bad ReceiptsCapacity value length %x"
//   09   FReportCurrentIndex             signed 16-bit, optional       "bad FReportCurrentIndex value length %x"
//   0A   ZReportCurrentIndex             signed 16-bit, optional       "bad ZReportCurrentIndex value length %x"
//   0B   ReceiptCurrentIndex             signed 16-bit, optional       "bad ReceiptCurrentIndex value length %x"
//   0C   ZReportsAllocated               signed 16-bit, optional       "bad ZReportsAllocated value length %x"
//   0D   ReceiptsAllocated               signed 16-bit, optional       "bad ReceiptsAllocated value length %x"
//   0E   BorrowedReceiptFilesCount       signed 16-bit, optional       "bad BorrowedReceiptFilesCount value length %x"
//   80   CashAccomulator                 nested Account, optional      "failed to decode CashAccomulator struct"
//   81   CardAccomulator                 nested Account, optional      "failed to decode CardAccomulator struct"
//   82   VATAccomulator                  nested Account, optional      "failed to decode VATAccomulator struct"
//
// (The field names keep the drive protocol's spelling "Accomulator".)
// Thread safety: a plain value; the decoder is stateless.
#pragma once

#include <cstdint>
#include <optional>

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

// Decodes the children of the container (see account::UnmarshalTLV).
errors::Result<void> UnmarshalTLV(const tlv::TVS& children, std::uint8_t tag, tlv::UTags& unknown,
                                  FiscalMemoryInfo& record);

void to_json(types::JSON& j, const FiscalMemoryInfo& r);

}  // namespace orvane::common::lib::applet::applet0400::fiscal_memory_info
