/*
 * Prints a status word by handing its stored 16-bit value to the shared unsigned formatter as a
 * uint16.
 */
#include "orvane/common/lib/smartcard/iso7816/iso7816.h"

namespace orvane::common::lib::smartcard::iso7816 {

void SW::Format(::orvane::common::lib::format::State& st, char verb) const {
  ::orvane::common::lib::format::FormatUnsigned(st, verb, value_, "uint16");
}

}  // namespace orvane::common::lib::smartcard::iso7816
