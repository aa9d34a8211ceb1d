#include "orvane/common/lib/applet/applet0400/zreport_info/zreport_info.h"

namespace orvane::common::lib::applet::applet0400::zreport_info {
namespace {

using namespace types;  // NOLINT: the field decoders
using R = ZReportInfo;

constexpr std::array<Field<R>, 11> kFields{{
    {0x01, [](const tlv::TV& tv, R& r, tlv::UTags&) { return Set(r.TerminalID, ReadTerminalID(tv.Value, "bad terminal id value %x")); }},
    {0x02, [](const tlv::TV& tv, R& r, tlv::UTags&) { return Set(r.OpenTime, ReadTime(tv.Value, "bad OpenTime value %x")); }},
    {0x03, [](const tlv::TV& tv, R& r, tlv::UTags&) { return Set(r.CloseTime, ReadTime(tv.Value, "bad CloseTime value %x")); }},
    {0x04, [](const tlv::TV& tv, R& r, tlv::UTags&) { return Set(r.TotalSaleCount, ReadInt16(tv.Value, "bad TotalSaleCount value length %x")); }},
    {0x05, [](const tlv::TV& tv, R& r, tlv::UTags&) { return Set(r.TotalRefundCount, ReadInt16(tv.Value, "bad TotalRefundCount value length %x")); }},
    {0x80, [](const tlv::TV& tv, R& r, tlv::UTags& u) { return ReadNested(tv, r.TotalCash, &account::UnmarshalTLV, u, "failed to decode TotalCash struct"); }},
    {0x81, [](const tlv::TV& tv, R& r, tlv::UTags& u) { return ReadNested(tv, r.TotalCard, &account::UnmarshalTLV, u, "failed to decode TotalCard struct"); }},
    {0x82, [](const tlv::TV& tv, R& r, tlv::UTags& u) { return ReadNested(tv, r.TotalVAT, &account::UnmarshalTLV, u, "failed to decode TotalVAT struct"); }},
    {0x08, [](const tlv::TV& tv, R& r, tlv::UTags&) { return Set(r.FirstReceiptSeq, ReadNumber(tv.Value, "bad FirstReceiptSeq value %x")); }},
    {0x06, [](const tlv::TV& tv, R& r, tlv::UTags&) { return Set(r.LastReceiptSeq, ReadNumber(tv.Value, "bad LastReceiptSeq value %x")); }},
    {0x07, [](const tlv::TV& tv, R& r, tlv::UTags&) { return Set(r.AcknowledgedTime, ReadTime(tv.Value, "bad AcknowledgedTime value %x")); }},
}};

}  // namespace

errors::Result<void> UnmarshalTLV(const tlv::TVS& children, std::uint8_t tag, tlv::UTags& unknown,
                                  ZReportInfo& record) {
  return DecodeFields(children, tag, unknown, record, kFields);
}

void to_json(JSON& j, const ZReportInfo& r) {
  j = JSON::object();
  j["TerminalID"] = ToJSON(r.TerminalID);
  j["OpenTime"] = ToJSON(r.OpenTime);
  j["CloseTime"] = ToJSON(r.CloseTime);
  j["TotalSaleCount"] = ToJSON(r.TotalSaleCount);
  j["TotalRefundCount"] = ToJSON(r.TotalRefundCount);
  j["TotalCash"] = ToJSON(r.TotalCash);
  j["TotalCard"] = ToJSON(r.TotalCard);
  j["TotalVAT"] = ToJSON(r.TotalVAT);
  j["FirstReceiptSeq"] = ToJSON(r.FirstReceiptSeq);
  j["LastReceiptSeq"] = ToJSON(r.LastReceiptSeq);
  j["AcknowledgedTime"] = ToJSON(r.AcknowledgedTime);
}

}  // namespace orvane::common::lib::applet::applet0400::zreport_info
