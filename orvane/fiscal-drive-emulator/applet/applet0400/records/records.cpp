/*
 * Copies whole fixed-size records from one view to another or into a work area, checking both byte
 * ranges first so that a failed check leaves the destination untouched.
 */
#include "orvane/fiscal-drive-emulator/applet/applet0400/records/records.h"

namespace orvane::fiscal_drive_emulator::applet::applet0400::records {

using javacard::lang::CheckBounds;

Receipt& Receipt::CopyNVM(Receipt& other) const {
  CheckBounds(GetBuffer(), GetOffset(), SIZE);
  CheckBounds(other.GetBuffer(), other.GetOffset(), SIZE);
  bufferable::MoveBytes(other.GetBuffer().data() + other.GetOffset(), GetBuffer().data() + GetOffset(), SIZE);
  return other;
}

std::int16_t XReport::CopyRAM(std::span<std::uint8_t> area, std::int16_t offset, XReport& target) const {
  CheckBounds(GetBuffer(), GetOffset(), SIZE);
  CheckBounds(area, offset, SIZE);
  bufferable::MoveBytes(area.data() + offset, GetBuffer().data() + GetOffset(), SIZE);
  // Repointing comes last, so a failed check leaves target where it was.
  return target.Set_(area, offset);
}

}  // namespace orvane::fiscal_drive_emulator::applet::applet0400::records
