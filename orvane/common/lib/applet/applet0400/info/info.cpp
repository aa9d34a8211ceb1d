#include "orvane/common/lib/applet/applet0400/info/info.h"

namespace orvane::common::lib::applet::applet0400::info {
namespace {

using namespace types;  // NOLINT: the field decoders
using R = Info;

constexpr std::array<Field<R>, 11> kFields{{
    {0x01, [](const tlv::TV& tv, R& r, tlv::UTags&) { return Set(r.AppletVersion, ReadUint16(tv.Value, "AppletVersion must be 2 bytes long")); }},
    {0x02, [](const tlv::TV& tv, R& r, tlv::UTags&) { return Set(r.CPLC, ReadBytes(tv.Value)); }},
    {0x03, [](const tlv::TV& tv, R& r, tlv::UTags&) { return Set(r.TerminalID, ReadTerminalID(tv.Value, "bad terminal id value %x")); }},
    {0x04, [](const tlv::TV& tv, R& r, tlv::UTags&) { return Set(r.SyncChallenge, ReadBytes(tv.Value)); }},
    {0x05, [](const tlv::TV& tv, R& r, tlv::UTags&) { return Set(r.Locked, ReadFlag(tv.Value, "Locked must be 1 byte long")); }},
    {0x06, [](const tlv::TV& tv, R& r, tlv::UTags&) { return Set(r.JCREVersion, ReadUint16(tv.Value, "JCREVersion value must be 2 bytes long")); }},
    {0x07, [](const tlv::TV& tv, R& r, tlv::UTags&) { return Set(r.Mode, ReadByte(tv.Value, "Mode value must be 1 bytes long")); }},
    {0x08, [](const tlv::TV& tv, R& r, tlv::UTags&) { return Set(r.POSLocked, ReadFlag(tv.Value, "POSLocked must be 1 byte long")); }},
    {0x09, [](const tlv::TV& tv, R& r, tlv::UTags&) { return Set(r.POSAuth, ReadFlag(tv.Value, "POSAuth must be 1 byte long")); }},
    {0x80, [](const tlv::TV& tv, R& r, tlv::UTags& u) { return ReadNested(tv, r.MemoryInfo, &memory_info::UnmarshalTLV, u, "failed to decode MemoryInfo struct"); }},
    {0x0A, [](const tlv::TV& tv, R& r, tlv::UTags&) { return Set(r.Patch, ReadBytes(tv.Value)); }},
}};

}  // namespace

errors::Result<void> UnmarshalTLV(const tlv::TVS& children, std::uint8_t tag, tlv::UTags& unknown, Info& record) {
  return DecodeFields(children, tag, unknown, record, kFields);
}

void to_json(JSON& j, const Info& r) {
  j = JSON::object();
  j["AppletVersion"] = ToJSON(r.AppletVersion);
  j["CPLC"] = ToJSON(r.CPLC);
  j["TerminalID"] = ToJSON(r.TerminalID);
  j["SyncChallenge"] = ToJSON(r.SyncChallenge);
  j["Locked"] = ToJSON(r.Locked);
  j["JCREVersion"] = ToJSON(r.JCREVersion);
  j["Mode"] = ToJSON(r.Mode);
  j["POSLocked"] = ToJSON(r.POSLocked);
  j["POSAuth"] = ToJSON(r.POSAuth);
  j["MemoryInfo"] = ToJSON(r.MemoryInfo);
  j["Patch"] = ToJSON(r.Patch);
}

}  // namespace orvane::common::lib::applet::applet0400::info
