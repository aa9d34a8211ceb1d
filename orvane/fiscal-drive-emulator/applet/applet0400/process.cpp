// The applet's command entry. This file holds the selection step; the command table and its
// guards come with the commands and replace the refusal at its end.
#include "orvane/fiscal-drive-emulator/applet/applet0400/applet0400.h"
#include "orvane/fiscal-drive-emulator/applet/applet0400/sw/sw.h"

namespace orvane::fiscal_drive_emulator::applet::applet0400 {

void App::Process(javacard::framework::APDU& /*apdu*/) {
  if (selecting) {  // the SELECT itself: its data are not examined
    selecting = false;
    fastSearchStartIndex[0] = -1;
    return;
  }
  javacard::framework::ISOException::throwIt(sw::SW_INS_NOT_SUPPORTED);
}

}  // namespace orvane::fiscal_drive_emulator::applet::applet0400
