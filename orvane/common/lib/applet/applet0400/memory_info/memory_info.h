// `MemoryInfo`: the applet's free memory, nested under tag 80 in the drive information (A0).
//
// Fields, tags, encodings and error texts: the table `Fields` below (types/field.h).
//
// Thread safety: a plain value; the decoder is stateless.
#pragma once

#include <cstdint>
#include <type_traits>

#include "orvane/common/lib/applet/applet0400/types/field.h"
#include "orvane/common/lib/applet/applet0400/types/json.h"

namespace orvane::common::lib::applet::applet0400::memory_info {

struct MemoryInfo {
  std::int16_t AvailablePersistentMemory = 0;
  std::int16_t AvailableResetMemory = 0;
  std::int16_t AvailableDeselectMemory = 0;
};

// The field table, in field order (see types/field.h).
template <class V, class R>
  requires std::is_same_v<std::remove_const_t<R>, MemoryInfo>
void Fields(V& v, R& r) {
  using namespace types;  // NOLINT: the field encodings
  v(0x01, "AvailablePersistentMemory", r.AvailablePersistentMemory, AsInt16{"AvailablePersistentMemory must be 2 byte long"});
  v(0x02, "AvailableResetMemory", r.AvailableResetMemory, AsInt16{"AvailableResetMemory must be 2 byte long"});
  v(0x03, "AvailableDeselectMemory", r.AvailableDeselectMemory, AsInt16{"AvailableDeselectMemory must be 2 byte long"});
}

// Decodes the children of a nested element with tag `tag` (see account::UnmarshalTLV).
errors::Result<void> UnmarshalTLV(const tlv::TVS& children, std::uint8_t tag, tlv::UTags& unknown, MemoryInfo& record);

// The JSON form of the tools (types/json.h): `types::JSON(record)`.
using types::to_json;

}  // namespace orvane::common::lib::applet::applet0400::memory_info
