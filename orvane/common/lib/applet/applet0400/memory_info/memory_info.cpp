/*
 * Decodes the applet's free-memory figures from child elements and prints them as JSON. The table
 * ties tags 01 to 03 to the three members, and the decoder hands it to the shared decoding loop.
 */
#include "orvane/common/lib/applet/applet0400/memory_info/memory_info.h"

namespace orvane::common::lib::applet::applet0400::memory_info {
namespace {

using types::Field;
using types::ReadInt16;
using types::Set;
using R = MemoryInfo;

// Each value must be exactly two bytes, big-endian and signed: 10 00 is stored as 4096. The list
// of unknown tags goes unused, because a number has no children.
constexpr std::array<Field<R>, 3> kFields{{
    {0x01, [](const tlv::TV& tv, R& r, tlv::UTags&) { return Set(r.AvailablePersistentMemory, ReadInt16(tv.Value, "AvailablePersistentMemory must be 2 byte long")); }},
    {0x02, [](const tlv::TV& tv, R& r, tlv::UTags&) { return Set(r.AvailableResetMemory, ReadInt16(tv.Value, "AvailableResetMemory must be 2 byte long")); }},
    {0x03, [](const tlv::TV& tv, R& r, tlv::UTags&) { return Set(r.AvailableDeselectMemory, ReadInt16(tv.Value, "AvailableDeselectMemory must be 2 byte long")); }},
}};

}  // namespace

errors::Result<void> UnmarshalTLV(const tlv::TVS& children, std::uint8_t tag, tlv::UTags& unknown, MemoryInfo& record) {
  return types::DecodeFields(children, tag, unknown, record, kFields);
}

// Assigning a new object first drops whatever the JSON value held before. A field that never
// arrived prints as 0.
void to_json(types::JSON& j, const MemoryInfo& r) {
  j = types::JSON::object();
  j["AvailablePersistentMemory"] = r.AvailablePersistentMemory;
  j["AvailableResetMemory"] = r.AvailableResetMemory;
  j["AvailableDeselectMemory"] = r.AvailableDeselectMemory;
}

}  // namespace orvane::common::lib::applet::applet0400::memory_info
