#include "orvane/fiscal-drive-emulator/applet/applet0400/settings/settings.h"

namespace orvane::fiscal_drive_emulator::applet::applet0400::settings {

namespace {
std::uint8_t At(const Bufferable& v, Field field, int k) {
  return bufferable::ReadByte(v, Field{javacard::lang::Add16(field.offset, k), 1});
}
}  // namespace

std::uint8_t GetType(const Bufferable& v, Field field) { return At(v, field, 0); }
std::uint8_t MaintenanceMode(const Bufferable& v, Field field) { return At(v, field, 2); }
std::uint8_t PosUnlock(const Bufferable& v, Field field) { return At(v, field, 3); }
std::uint8_t Shrink(const Bufferable& v, Field field) { return At(v, field, 4); }
std::uint8_t Fix(const Bufferable& v, Field field) { return At(v, field, 5); }
std::uint8_t LockState(const Bufferable& v, Field field) { return At(v, field, 6); }
std::uint8_t UpdateTimeState(const Bufferable& v, Field field) { return At(v, field, 7); }

}  // namespace orvane::fiscal_drive_emulator::applet::applet0400::settings
