// The APDU byte types of the emulated card: `ATR`, `CommandAPDU` and `ResponseAPDU`, with the
// text forms the emulator writes in its command log.
//
// The emulated card speaks the same short APDUs as the cards of the terminal layer, and for
// everything the card relay framing carries (commands and answers of at most 255 bytes) its
// rules and text forms are exactly those of the shared smart-card types, so the emulator uses
// them:
//
//   ATR           String: two lower-case hex digits per byte, no separators
//   CommandAPDU   IsValid: fewer than 4 bytes invalid; 4 or 5 bytes valid; a longer command is
//                 valid when the bytes behind the fifth number exactly Lc or Lc + 1 (a trailing
//                 Le). String: "CLA INS P1 P2[ Lc][ DATA][ Le]" in upper-case hex, the data as
//                 one run ("80 CA 9F 7F 00", "00 A4 04 00 0E 66697363..."); "Invalid APDU" for
//                 an invalid command
//   ResponseAPDU  SW, SW1, SW2, Data (all but the status word, empty for 2 bytes or fewer);
//                 String: "DATA SW1SW2" in upper-case hex, the bare bytes for 2 bytes or fewer
//
// `NewResponseAPDU` is the emulated card's check of an answer it hands out.
//
// Thread safety: values; see orvane/common/lib/smartcard.
#pragma once

#include <cstdint>
#include <vector>

#include "orvane/common/lib/errors/errors.h"
#include "orvane/common/lib/smartcard/smartcard.h"

namespace orvane::fiscal_drive_emulator::apdu {

namespace errors = ::orvane::common::lib::errors;
namespace smartcard = ::orvane::common::lib::smartcard;

using ATR = smartcard::ATR;
using CommandAPDU = smartcard::CommandAPDU;
using ResponseAPDU = smartcard::ResponseAPDU;

// The answer as a response APDU; fewer than the two status bytes fail with "Invalid response
// apdu size: %d".
errors::Result<ResponseAPDU> NewResponseAPDU(std::vector<std::uint8_t> answer);

}  // namespace orvane::fiscal_drive_emulator::apdu
