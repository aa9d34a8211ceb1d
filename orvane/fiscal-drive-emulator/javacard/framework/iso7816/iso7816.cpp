/*
 * Prints a status word by passing its 16-bit value to the shared unsigned formatter under the type
 * name uint16.
 */
#include "orvane/fiscal-drive-emulator/javacard/framework/iso7816/iso7816.h"

namespace orvane::fiscal_drive_emulator::javacard::framework::iso7816 {

void SW::Format(::orvane::common::lib::format::State& st, char verb) const {
  ::orvane::common::lib::format::FormatUnsigned(st, verb, value_, "uint16");
}

}  // namespace orvane::fiscal_drive_emulator::javacard::framework::iso7816
