// The emulated card: a software fiscal drive that answers the card-level commands itself
// (GET DATA of the CPLC, SELECT by name, deselect) and hands every other command to the
// selected applet, turning what the applet raises into a two-byte answer.
//
// Card data:
//   ATR   20 bytes, 3B 8F 80 01 80 31 80 65 B0 85 03 01 01 01 03 02 01 04 01 05 (sent as
//         listed; the last byte is not recomputed as a check byte).
//   CPLC  45 bytes: 9F 7F 2A and 42 data bytes, all 00 except record bytes 4..11, the local
//         date and time the process started, packed: century, year, month, day, 00, hour,
//         minute, second. Record bytes 3..20 (the first 18 data bytes) are the factory id, so
//         it changes with every start in another second. The record is process-wide: the
//         applet's GET INFO copies its 42 data bytes.
//   FCI   94 bytes of the card manager, the answer of a deselect.
//
// Card-level dispatch (`Process`; the CLA byte is never examined):
//   invalid command (apdu.h)                    error "bad apdu command"
//   CA 9F 7F (GET DATA of the CPLC)             6D 00 while an applet is selected; else the 42
//                                               data bytes for a 4-byte command, the whole
//                                               45-byte record for a longer one; then 90 00
//   A4 04, Lc not 0 (SELECT by name)            the AID (upper-case hex of the command data;
//                                               none with a trailing Le) names an installed
//                                               applet: select it, call its Select and pass it
//                                               the SELECT; otherwise 6A 82, selection kept
//   A4 04, Lc 0 (deselect)                      Deselect of the selected applet, nothing
//                                               selected, the FCI and 90 00
//   anything else                               69 85 with nothing selected; 6A 82 when the
//                                               selection names no installed applet; else the
//                                               selected applet
// Command data are the bytes from index 5 only when the command is exactly Lc + 5 bytes long.
//
// Passing a command to an applet: the command is copied into a fresh 1024-byte APDU buffer and
// the applet's Process runs. A normal return waits the response delay, then answers the
// declared output range followed by 90 00, or nothing (Transmit answers 90 00). A raised status
// word is answered with its two bytes, at once; for a 6xxx word "Stack: " and the word, then the
// call stack of the raise, go to standard output first. Any other raise prints the same stack
// lines and fails the command with the raise's text (Transmit logs it and answers 6F 00).
// Whatever the applet changed before it raised stays changed.
//
// Ownership and lifetime: the device owns the applets installed in it. `NewDevice` replaces the
// process-wide memory budgets (mem), so there is one device per process (tests make a new one
// per case, after the previous one's applets are gone).
//
// Thread safety: none; one task drives the device (the emulator serves one connection at a
// time under its lock).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "orvane/common/lib/errors/errors.h"
#include "orvane/fiscal-drive-emulator/apdu/apdu.h"
#include "orvane/fiscal-drive-emulator/applet/applet.h"

namespace orvane::fiscal_drive_emulator::device {

namespace errors = ::orvane::common::lib::errors;

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::array<std::uint8_t, 20> kATR = {0x3B, 0x8F, 0x80, 0x01, 0x80, 0x31, 0x80, 0x65, 0xB0, 0x85,
                                                      0x03, 0x01, 0x01, 0x01, 0x03, 0x02, 0x01, 0x04, 0x01, 0x05};

// The CPLC record: tag 9F 7F, length 2A, 42 data bytes.
inline constexpr std::size_t kCPLCHeaderSize = 3;
inline constexpr std::size_t kCPLCDataSize = 42;
inline constexpr std::size_t kCPLCSize = kCPLCHeaderSize + kCPLCDataSize;
using CPLCRecord = std::array<std::uint8_t, kCPLCSize>;

// The record for the local wall-clock fields `t` (record bytes 4..11).
CPLCRecord MakeCPLC(const std::tm& t);
// The process-wide record, made from the local time of its first use (the device start-up).
const CPLCRecord& CPLC();
// Its 42 data bytes.
std::span<const std::uint8_t, kCPLCDataSize> CPLCData();

// The card manager's answer to a deselect (without the status word).
std::span<const std::uint8_t> FCI();

// The size of the APDU buffer the applet is handed.
inline constexpr std::size_t kAPDUBufferSize = 1024;

// The card the relay loop talks to (smartcard::Card: ATR, Disconnect, Transmit, TransmitAPDU)
// plus the card's own operations.
class Device : public ::orvane::common::lib::smartcard::Card {
 public:
  // No connection step: does nothing.
  virtual void Connect() = 0;
  // Stores the applet under the upper-case form of the AID text; the parameters are ignored.
  virtual errors::Result<void> Install(const std::string& aid, std::unique_ptr<applet::Applet> a,
                                       std::span<const std::uint8_t> params) = 0;
  // The card-level dispatch (file comment); the answer bytes, empty when the applet declared
  // none.
  virtual errors::Result<Bytes> Process(std::span<const std::uint8_t> command) = 0;
  // Deselects the selected applet (when installed) and clears the selection.
  virtual void Reset() = 0;
  // The selected AID text, empty when none.
  virtual const std::string& Selected() const = 0;
};

// Creates the process-wide memory budgets, full (`nvmSize` bytes of NVM, `ramSize` of RAM),
// logs "Available NVM: %v Bytes", "Available RAM: %v Bytes", "CPLC: %x" and "FactoryID: %v",
// and returns a device with no applets, nothing selected and the response delay.
std::unique_ptr<Device> NewDevice(std::int32_t nvmSize, std::int16_t ramSize, std::chrono::nanoseconds delay);

}  // namespace orvane::fiscal_drive_emulator::device
