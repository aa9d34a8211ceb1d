// The applet version probe and its status-word error.
//
// `BaseApplet` sends the one command every fiscal applet understands right after selection,
// GET VERSION (00 00 00 00: header only, no Lc, no Le), and returns the two first answer bytes
// as a big-endian version. The card terminal layer sends it on every transaction; the drive
// listings send it to show each drive's version. A status word other than 90 00 becomes `SW`,
// named from this package's own table (not the 0400 client's table of applet0400::SWError).
//
// Ownership and lifetime: a `BaseApplet` refers to a card it does not own (the terminal
// layer's), lives for one card transaction, and is used by one thread at a time. `SW` values are
// immutable and may be shared freely.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "orvane/common/lib/errors/errors.h"
#include "orvane/common/lib/smartcard/smartcard.h"

namespace orvane::common::lib::applet {

// A failed status word of the version probe. Its text is the word's name ("SUCCESS",
// "ERROR_ALREADY_INITIALIZED", ... for 9000 to 9036), or "ERROR_ISO7816_" and the four
// upper-case hex digits for any other word ("ERROR_ISO7816_6A82").
class SW : public errors::Cause {
 public:
  explicit SW(std::uint16_t code) : Code(code) {}
  std::string Text() const override { return Error(); }
  std::string Error() const;

  const std::uint16_t Code;  // SW1 in the high byte
};

// The reason for a failed status word `code`.
std::shared_ptr<const SW> NewSW(std::uint16_t code);

// The version probe over a selected card.
class BaseApplet {
 public:
  explicit BaseApplet(smartcard::Card& card) : card_(&card) {}

  // Sends 00 00 00 00 and returns the first two answer data bytes, big-endian. Every failure
  // carries the context "failed to get version": a card failure (the card's error stays the
  // root reason), a status word other than 90 00 (root reason `SW`), an answer shorter than the
  // status word or a 90 00 answer with fewer than two data bytes.
  errors::Result<std::uint16_t> GetVersion();

  // With logging on, GetVersion writes the command as ">> %s" and the answer as "<< %s" at
  // debug level. Off when built.
  void SetLogging(bool on) { logging_ = on; }

 private:
  smartcard::Card* card_;
  bool logging_ = false;
};

}  // namespace orvane::common::lib::applet
