/*
 * Each reader passes its codec position to At, which adds it to the field's offset and reads a
 * single byte from the view there.
 */
#include "orvane/fiscal-drive-emulator/applet/applet0400/settings/settings.h"

namespace orvane::fiscal_drive_emulator::applet::applet0400::settings {

namespace codec = ::orvane::common::lib::codec;

namespace {
// Only field.offset enters the sum; the field built here has length 1 whatever field.length says.
// With offset 16 and position 7 the byte read is number 23 of the view.
std::uint8_t At(const Bufferable& v, Field field, std::size_t k) {
  return bufferable::ReadByte(v, Field{javacard::lang::Add16(field.offset, static_cast<int>(k)), 1});
}
}  // namespace

std::uint8_t GetType(const Bufferable& v, Field field) { return At(v, field, codec::kSettingType); }
std::uint8_t MaintenanceMode(const Bufferable& v, Field field) { return At(v, field, codec::kSettingMaintenanceMode); }
std::uint8_t PosUnlock(const Bufferable& v, Field field) { return At(v, field, codec::kSettingPosUnlock); }
std::uint8_t Shrink(const Bufferable& v, Field field) { return At(v, field, codec::kSettingShrink); }
std::uint8_t Fix(const Bufferable& v, Field field) { return At(v, field, codec::kSettingFix); }
std::uint8_t LockState(const Bufferable& v, Field field) { return At(v, field, codec::kSettingLockState); }
std::uint8_t UpdateTimeState(const Bufferable& v, Field field) { return At(v, field, codec::kSettingUpdateTimeState); }

}  // namespace orvane::fiscal_drive_emulator::applet::applet0400::settings
