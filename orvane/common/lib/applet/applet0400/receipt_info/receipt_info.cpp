#include "orvane/common/lib/applet/applet0400/receipt_info/receipt_info.h"

namespace orvane::common::lib::applet::applet0400::receipt_info {
namespace {

using namespace types;  // NOLINT: the field decoders
using R = ReceiptInfo;

constexpr std::array<Field<R>, 13> kFields{{
    {0x01, [](const tlv::TV& tv, R& r, tlv::UTags&) { return Set(r.TerminalID, ReadTerminalID(tv.Value, "bad terminal id value %x")); }},
    {0x02, [](const tlv::TV& tv, R& r, tlv::UTags&) { return Set(r.ReceiptSeq, ReadNumber(tv.Value, "bad ReceiptSeq value %x")); }},
    {0x03, [](const tlv::TV& tv, R& r, tlv::UTags&) { return Set(r.Time, ReadTime(tv.Value, "bad Time value %x")); }},
    {0x04, [](const tlv::TV& tv, R& r, tlv::UTags&) { return Set(r.FiscalSign, ReadBytes(tv.Value)); }},
    {0x05, [](const tlv::TV& tv, R& r, tlv::UTags&) { return Set(r.ReceiptType, ReadEnum<types::ReceiptType>(tv.Value, "bad ReceiptType value length %x")); }},
    {0x06, [](const tlv::TV& tv, R& r, tlv::UTags&) { return Set(r.OperationType, ReadEnum<types::OperationType>(tv.Value, "bad OperationType value length %x")); }},
    {0x07, [](const tlv::TV& tv, R& r, tlv::UTags&) { return Set(r.ReceivedCash, ReadNumber(tv.Value, "bad ReceivedCash value %x")); }},
    {0x08, [](const tlv::TV& tv, R& r, tlv::UTags&) { return Set(r.ReceivedCard, ReadNumber(tv.Value, "bad ReceivedCard value %x")); }},
    {0x09, [](const tlv::TV& tv, R& r, tlv::UTags&) { return Set(r.TotalVAT, ReadNumber(tv.Value, "bad TotalVAT value %x")); }},
    {0x0A, [](const tlv::TV& tv, R& r, tlv::UTags&) { return Set(r.ItemsCount, ReadInt16(tv.Value, "bad ItemsCount value length %x")); }},
    {0x0C, [](const tlv::TV& tv, R& r, tlv::UTags&) { return Set(r.CipherKey, ReadBytes(tv.Value)); }},
    {0x0E, [](const tlv::TV& tv, R& r, tlv::UTags&) { return Set(r.Extra, ReadBytes(tv.Value)); }},
    {0x0F, [](const tlv::TV& tv, R& r, tlv::UTags&) { return Set(r.ItemsHash, ReadBytes(tv.Value)); }},
}};

}  // namespace

errors::Result<void> UnmarshalTLV(const tlv::TVS& children, std::uint8_t tag, tlv::UTags& unknown,
                                  ReceiptInfo& record) {
  return DecodeFields(children, tag, unknown, record, kFields);
}

void to_json(JSON& j, const ReceiptInfo& r) {
  j = JSON::object();
  j["TerminalID"] = ToJSON(r.TerminalID);
  j["ReceiptSeq"] = ToJSON(r.ReceiptSeq);
  j["Time"] = ToJSON(r.Time);
  j["FiscalSign"] = ToJSON(r.FiscalSign);
  j["ReceiptType"] = ToJSON(r.ReceiptType);
  j["OperationType"] = ToJSON(r.OperationType);
  j["ReceivedCash"] = ToJSON(r.ReceivedCash);
  j["ReceivedCard"] = ToJSON(r.ReceivedCard);
  j["TotalVAT"] = ToJSON(r.TotalVAT);
  j["ItemsCount"] = ToJSON(r.ItemsCount);
  j["Extra"] = ToJSON(r.Extra);
  j["ItemsHash"] = ToJSON(r.ItemsHash);
}

}  // namespace orvane::common::lib::applet::applet0400::receipt_info
