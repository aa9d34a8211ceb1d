#include "orvane/common/lib/applet/applet0400/receipt_file/receipt_file.h"

namespace orvane::common::lib::applet::applet0400::receipt_file {
namespace {

using namespace types;  // NOLINT: the field decoders
using R = ReceiptFile;

constexpr std::array<Field<R>, 6> kFields{{
    {0x01, [](const tlv::TV& tv, R& r, tlv::UTags&) { return Set(r.TerminalID, ReadTerminalID(tv.Value, "bad terminal id value %x")); }},
    {0x02, [](const tlv::TV& tv, R& r, tlv::UTags&) { return Set(r.ReceiptSeq, ReadNumber(tv.Value, "bad receipt seq value %x")); }},
    {0x03, [](const tlv::TV& tv, R& r, tlv::UTags&) { return Set(r.Signature, ReadBytes(tv.Value, kSignatureSize, kSignatureSize, "bad signature value length %x")); }},
    {0x04, [](const tlv::TV& tv, R& r, tlv::UTags&) { return Set(r.EncryptedData, ReadBytes(tv.Value, 0, kMaxEncryptedDataSize, "bad ecrypted data value length %x")); }},
    {0x05, [](const tlv::TV& tv, R& r, tlv::UTags&) { return Set(r.Type, ReadByte(tv.Value, "type must be 1 byte long")); }},
    {0x06, [](const tlv::TV& tv, R& r, tlv::UTags&) { return Set(r.Index, ReadInt16(tv.Value, "bad Index value length %x")); }},
}};

}  // namespace

errors::Result<void> UnmarshalTLV(const tlv::TVS& children, std::uint8_t tag, tlv::UTags& unknown,
                                  ReceiptFile& record) {
  return DecodeFields(children, tag, unknown, record, kFields);
}

void to_json(JSON& j, const ReceiptFile& r) {
  j = JSON::object();
  j["TerminalID"] = ToJSON(r.TerminalID);
  j["ReceiptSeq"] = ToJSON(r.ReceiptSeq);
  j["Signature"] = ToJSON(r.Signature);
  j["EncryptedData"] = ToJSON(r.EncryptedData);
  j["Type"] = ToJSON(r.Type);
  j["Index"] = ToJSON(r.Index);
}

}  // namespace orvane::common::lib::applet::applet0400::receipt_file
