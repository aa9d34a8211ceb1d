// `ZReportInfo`: the drive's signed totals of one Z-report, the plaintext of a Z-report file's
// encrypted block after its 12 padding bytes.
//
//   offset width field             encoding
//     0      8   OpenTime          packed time
//     8      8   CloseTime         packed time (its bytes also kept as CloseTimeRaw)
//    16      2   TotalSaleCount    big-endian
//    18      2   TotalRefundCount  big-endian
//    20      8   TotalSaleCash     BCD8
//    28      8   TotalRefundCash   BCD8
//    36      8   TotalSaleCard     BCD8
//    44      8   TotalRefundCard   BCD8
//    52      8   TotalSaleVAT      BCD8
//    60      8   TotalRefundVAT    BCD8
//    68      8   FirstReceiptSeq   BCD8: first receipt number of the Z-report
//    76      8   LastReceiptSeq    BCD8: last receipt number
//    84          (bytes beyond are ignored)
//
// Thread safety: a value, not changed after decoding; may be read from several threads.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "orvane/common/lib/codec/dump.h"
#include "orvane/common/lib/errors/errors.h"

namespace orvane::common::lib::zreport::zreport0400 {

namespace errors = ::orvane::common::lib::errors;
namespace codec = ::orvane::common::lib::codec;

inline const errors::ErrorFactory ErrIllegalDataFormat = errors::ErrorMessage("illegal data format");

struct FieldLayout {
  int Offset;
  int Width;
};

enum ZReportField : std::size_t {
  kOpenTime, kCloseTime, kTotalSaleCount, kTotalRefundCount, kTotalSaleCash, kTotalRefundCash, kTotalSaleCard,
  kTotalRefundCard, kTotalSaleVAT, kTotalRefundVAT, kFirstReceiptSeq, kLastReceiptSeq,
};
inline constexpr std::array<FieldLayout, 12> ZReportInfoLayout{{
    {0, 8}, {8, 8}, {16, 2}, {18, 2}, {20, 8}, {28, 8}, {36, 8}, {44, 8}, {52, 8}, {60, 8}, {68, 8}, {76, 8},
}};
// 84 bytes.
inline constexpr std::size_t kZReportInfoSize = 84;

struct ZReportInfo {
  std::chrono::sys_seconds OpenTime{};
  std::chrono::sys_seconds CloseTime{};
  std::uint16_t TotalSaleCount = 0;
  std::uint16_t TotalRefundCount = 0;
  std::uint64_t TotalSaleCash = 0;
  std::uint64_t TotalRefundCash = 0;
  std::uint64_t TotalSaleCard = 0;
  std::uint64_t TotalRefundCard = 0;
  std::uint64_t TotalSaleVAT = 0;
  std::uint64_t TotalRefundVAT = 0;
  std::uint64_t FirstReceiptSeq = 0;
  std::uint64_t LastReceiptSeq = 0;
  std::array<std::uint8_t, 8> CloseTimeRaw{};

  // One "%-20s:%v\n" line per field in layout order (the times as "2006-01-02 15:04:05");
  // CloseTimeRaw is not shown.
  std::string String() const;
  // The annotated dump titled "ZREPORT_INFO" made while decoding, each line starting with
  // `prefix`; empty for an info that was not decoded.
  std::string Dump(std::string_view prefix) const;

 private:
  friend errors::Result<ZReportInfo> NewZReportInfo(std::span<const std::uint8_t> b);
  std::shared_ptr<const codec::DumpDesc> dump_;
};

// Decodes the fields in layout order through the dump's range readers; the first failing read
// ends it with its error.
errors::Result<ZReportInfo> NewZReportInfo(std::span<const std::uint8_t> b);

}  // namespace orvane::common::lib::zreport::zreport0400
