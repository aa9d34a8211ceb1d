/*
 * Decodes the fixed 84-byte Z-report block into a ZReportInfo and renders it as text.
 * NewZReportInfo reads each field through a DumpDesc at the place ZReportInfoLayout gives, and the
 * description is then kept in the info so that Dump can show the same bytes later. String works
 * from the decoded values alone and needs no dump.
 */
#include "orvane/common/lib/zreport/zreport0400/zreport_info.h"

#include <algorithm>

#include "orvane/common/lib/format/format.h"
#include "orvane/common/lib/receipt/timetext/timetext.h"

namespace orvane::common::lib::zreport::zreport0400 {

namespace timetext = ::orvane::common::lib::receipt::timetext;

// Ties the size constant to the end of the last field: 76 + 8 = 84.
static_assert(ZReportInfoLayout.back().Offset + ZReportInfoLayout.back().Width == kZReportInfoSize);

namespace {

// The enumerator is the index into the layout table, so both must list the fields in the same
// order.
codec::DumpRange Range(ZReportField f) { return {ZReportInfoLayout[f].Offset, ZReportInfoLayout[f].Width}; }

}  // namespace

errors::Result<ZReportInfo> NewZReportInfo(std::span<const std::uint8_t> b) {
  auto d = std::make_shared<codec::DumpDesc>("ZREPORT_INFO", b);
  ZReportInfo info;
  info.OpenTime = TRY(d->ReadBCD8Time(Range(kOpenTime), "OpenTime"));
  info.CloseTime = TRY(d->ReadBCD8Time(Range(kCloseTime), "CloseTime"));
  // Must follow the CloseTime read: its success shows that bytes 8 to 15 exist, whereas copying
  // first could run past the end of a short input.
  std::copy_n(b.begin() + ZReportInfoLayout[kCloseTime].Offset, info.CloseTimeRaw.size(), info.CloseTimeRaw.begin());
  info.TotalSaleCount = TRY(d->ReadShort(Range(kTotalSaleCount), "TotalSaleCount"));
  info.TotalRefundCount = TRY(d->ReadShort(Range(kTotalRefundCount), "TotalRefundCount"));
  info.TotalSaleCash = TRY(d->ReadBCD8(Range(kTotalSaleCash), "TotalSaleCash"));
  info.TotalRefundCash = TRY(d->ReadBCD8(Range(kTotalRefundCash), "TotalRefundCash"));
  info.TotalSaleCard = TRY(d->ReadBCD8(Range(kTotalSaleCard), "TotalSaleCard"));
  info.TotalRefundCard = TRY(d->ReadBCD8(Range(kTotalRefundCard), "TotalRefundCard"));
  info.TotalSaleVAT = TRY(d->ReadBCD8(Range(kTotalSaleVAT), "TotalSaleVAT"));
  info.TotalRefundVAT = TRY(d->ReadBCD8(Range(kTotalRefundVAT), "TotalRefundVAT"));
  info.FirstReceiptSeq = TRY(d->ReadBCD8(Range(kFirstReceiptSeq), "FirstReceiptSeq"));
  info.LastReceiptSeq = TRY(d->ReadBCD8(Range(kLastReceiptSeq), "LastReceiptSeq"));
  // Handed over last, since every read above goes through d; an early error return drops the
  // description with it.
  info.dump_ = std::move(d);
  return info;
}

std::string ZReportInfo::String() const {
  std::string s;
  // Names are padded to 20 characters so that the colons line up: "OpenTime" gets 12 spaces.
  s += format::Sprintf("%-20s:%v\n", "OpenTime", timetext::DateTime(OpenTime));
  s += format::Sprintf("%-20s:%v\n", "CloseTime", timetext::DateTime(CloseTime));
  s += format::Sprintf("%-20s:%v\n", "TotalSaleCount", TotalSaleCount);
  s += format::Sprintf("%-20s:%v\n", "TotalRefundCount", TotalRefundCount);
  s += format::Sprintf("%-20s:%v\n", "TotalSaleCash", TotalSaleCash);
  s += format::Sprintf("%-20s:%v\n", "TotalRefundCash", TotalRefundCash);
  s += format::Sprintf("%-20s:%v\n", "TotalSaleCard", TotalSaleCard);
  s += format::Sprintf("%-20s:%v\n", "TotalRefundCard", TotalRefundCard);
  s += format::Sprintf("%-20s:%v\n", "TotalSaleVAT", TotalSaleVAT);
  s += format::Sprintf("%-20s:%v\n", "TotalRefundVAT", TotalRefundVAT);
  s += format::Sprintf("%-20s:%v\n", "FirstReceiptSeq", FirstReceiptSeq);
  s += format::Sprintf("%-20s:%v\n", "LastReceiptSeq", LastReceiptSeq);
  return s;
}

// Copies of an info share one description; a default-made info has a null pointer, hence the test.
std::string ZReportInfo::Dump(std::string_view prefix) const { return dump_ ? dump_->Dump(prefix) : std::string(); }

}  // namespace orvane::common::lib::zreport::zreport0400
