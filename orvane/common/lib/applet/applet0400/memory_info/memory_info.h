// `MemoryInfo`: the applet's free memory, nested under tag 80 in the drive information (A0).
//
//   tag  field                      encoding                     error text
//   01   AvailablePersistentMemory  signed 16-bit, 0 if absent   "AvailablePersistentMemory must be 2 byte long"
//   02   AvailableResetMemory       signed 16-bit, 0 if absent   "AvailableResetMemory must be 2 byte long"
//   03   AvailableDeselectMemory    signed 16-bit, 0 if absent   "AvailableDeselectMemory must be 2 byte long"
//
// Thread safety: a plain value; the decoder is stateless.
#pragma once

#include <cstdint>

#include "orvane/common/lib/applet/applet0400/types/field.h"
#include "orvane/common/lib/applet/applet0400/types/json.h"

namespace orvane::common::lib::applet::applet0400::memory_info {

struct MemoryInfo {
  std::int16_t AvailablePersistentMemory = 0;
  std::int16_t AvailableResetMemory = 0;
  std::int16_t AvailableDeselectMemory = 0;
};

// Decodes the children of a nested element with tag `tag` (see account::UnmarshalTLV).
errors::Result<void> UnmarshalTLV(const tlv::TVS& children, std::uint8_t tag, tlv::UTags& unknown, MemoryInfo& record);

void to_json(types::JSON& j, const MemoryInfo& r);

}  // namespace orvane::common::lib::applet::applet0400::memory_info
