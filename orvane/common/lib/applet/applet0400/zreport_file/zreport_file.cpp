#include "orvane/common/lib/applet/applet0400/zreport_file/zreport_file.h"

namespace orvane::common::lib::applet::applet0400::zreport_file {
namespace {

using namespace types;  // NOLINT: the field decoders
using R = ZReportFile;

constexpr std::array<Field<R>, 5> kFields{{
    {0x01, [](const tlv::TV& tv, R& r, tlv::UTags&) { return Set(r.TerminalID, ReadTerminalID(tv.Value, "bad terminal id value %x")); }},
    {0x02, [](const tlv::TV& tv, R& r, tlv::UTags&) { return Set(r.CloseTime, ReadTime(tv.Value, "bad close time value %x")); }},
    {0x03, [](const tlv::TV& tv, R& r, tlv::UTags&) { return Set(r.Signature, ReadBytes(tv.Value, kSignatureSize, kSignatureSize, "bad signature value length %x")); }},
    {0x04, [](const tlv::TV& tv, R& r, tlv::UTags&) { return Set(r.EncryptedData, ReadBytes(tv.Value, 0, kMaxEncryptedDataSize, "bad ecrypted data value length %x")); }},
    {0x05, [](const tlv::TV& tv, R& r, tlv::UTags&) { return Set(r.Index, ReadInt16(tv.Value, "bad Index value length %x")); }},
}};

}  // namespace

errors::Result<void> UnmarshalTLV(const tlv::TVS& children, std::uint8_t tag, tlv::UTags& unknown,
                                  ZReportFile& record) {
  return DecodeFields(children, tag, unknown, record, kFields);
}

void to_json(JSON& j, const ZReportFile& r) {
  j = JSON::object();
  j["TerminalID"] = ToJSON(r.TerminalID);
  j["CloseTime"] = ToJSON(r.CloseTime);
  j["Signature"] = ToJSON(r.Signature);
  j["EncryptedData"] = ToJSON(r.EncryptedData);
  j["Index"] = ToJSON(r.Index);
}

}  // namespace orvane::common::lib::applet::applet0400::zreport_file
