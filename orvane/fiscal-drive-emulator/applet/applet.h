// `Applet`: what the emulated card needs of an installed applet. The card calls `Select` when a
// SELECT names the applet (and then hands it that SELECT through `Process`), `Process` for every
// command while it is selected, and `Deselect` when the selection ends (a deselect or the end of
// a connection).
//
// `Process` ends a command either normally (the answer, if any, declared on the APDU) or by
// raising a status word (javacard::framework::ISOException) or a text failure
// (javacard::lang::Failure); the card boundary catches both.
//
// Thread safety: none; the card runs one command at a time on one task.
#pragma once

#include "orvane/fiscal-drive-emulator/javacard/framework/framework.h"

namespace orvane::fiscal_drive_emulator::applet {

class Applet {
 public:
  virtual ~Applet() = default;
  virtual void Deselect() = 0;
  virtual void Process(javacard::framework::APDU& apdu) = 0;
  virtual void Select() = 0;
};

}  // namespace orvane::fiscal_drive_emulator::applet
