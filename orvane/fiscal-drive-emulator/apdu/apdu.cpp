/*
 * Moves an answer's bytes into a response APDU once they are long enough to hold the status word.
 */
#include "orvane/fiscal-drive-emulator/apdu/apdu.h"

namespace orvane::fiscal_drive_emulator::apdu {

errors::Result<ResponseAPDU> NewResponseAPDU(std::vector<std::uint8_t> answer) {
  if (answer.size() < 2) return errors::Errorf("Invalid response apdu size: %d", answer.size());
  return ResponseAPDU(std::move(answer));
}

}  // namespace orvane::fiscal_drive_emulator::apdu
