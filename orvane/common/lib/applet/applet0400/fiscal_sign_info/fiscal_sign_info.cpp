#include "orvane/common/lib/applet/applet0400/fiscal_sign_info/fiscal_sign_info.h"

namespace orvane::common::lib::applet::applet0400::fiscal_sign_info {
namespace {

using namespace types;  // NOLINT: the field decoders
using R = FiscalSignInfo;

constexpr std::array<Field<R>, 5> kFields{{
    {0x01, [](const tlv::TV& tv, R& r, tlv::UTags&) { return Set(r.TerminalID, ReadTerminalID(tv.Value, "bad terminal id value %x")); }},
    {0x02, [](const tlv::TV& tv, R& r, tlv::UTags&) { return Set(r.ReceiptSeq, ReadNumber(tv.Value, "bad ReceiptSeq value %x")); }},
    {0x03, [](const tlv::TV& tv, R& r, tlv::UTags&) { return Set(r.Time, ReadTime(tv.Value, "bad Time value %x")); }},
    {0x04, [](const tlv::TV& tv, R& r, tlv::UTags&) { return Set(r.FiscalSign, ReadBytes(tv.Value)); }},
    {0x0C, [](const tlv::TV& tv, R& r, tlv::UTags&) { return Set(r.CipherKey, ReadBytes(tv.Value)); }},
}};

}  // namespace

errors::Result<void> UnmarshalTLV(const tlv::TVS& children, std::uint8_t tag, tlv::UTags& unknown,
                                  FiscalSignInfo& record) {
  return DecodeFields(children, tag, unknown, record, kFields);
}

void to_json(JSON& j, const FiscalSignInfo& r) {
  j = JSON::object();
  j["TerminalID"] = ToJSON(r.TerminalID);
  j["ReceiptSeq"] = ToJSON(r.ReceiptSeq);
  j["Time"] = ToJSON(r.Time);
  j["FiscalSign"] = ToJSON(r.FiscalSign);
}

}  // namespace orvane::common::lib::applet::applet0400::fiscal_sign_info
