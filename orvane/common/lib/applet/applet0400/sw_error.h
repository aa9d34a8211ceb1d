// `SWError`: a status word other than 90 00 in the answer to a 0400 applet command.
//
// The applet client makes one for every refused command, and the card terminal layer for a
// failed CPLC read or applet selection. It is always the root reason of an error record whose
// call log carries the command's context ("failed to register receipt"), so callers find it
// with errors::As and test the word:
//
//   std::shared_ptr<const applet0400::SWError> sw;
//   if (errors::As(err, sw) && sw->SW == 0x9020) ...
//
// Its text, "%04X - %s" with the word's name ("9020 - NOT_FOUND"), reaches the service's users;
// the service answers 404 for a text that ends in "NOT_FOUND" (6A82, 6A83 and 9020).
// Thread safety: immutable once made.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "orvane/common/lib/errors/errors.h"
#include "orvane/common/lib/applet/applet0400/sw/sw.h"

namespace orvane::common::lib::applet::applet0400 {

class SWError : public errors::Cause {
 public:
  explicit SWError(std::uint16_t sw) : SW(sw) {}

  // "%04X - %s": the word in four upper-case hex digits and its name ("6A82 - SW_FILE_NOT_FOUND").
  std::string Text() const override { return Error(); }
  std::string Error() const;
  // The word's name from the table of the ISO 7816 words and the applet's own words; "ISO7816"
  // for a word without a name.
  std::string String() const;

  const sw::SW SW;
};

// The reason for the failed status word `sw`.
std::shared_ptr<const SWError> NewSW(std::uint16_t sw);

}  // namespace orvane::common::lib::applet::applet0400
