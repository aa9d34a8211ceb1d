// The card framework the emulated applet is written against: the APDU object of one command,
// array comparison and transient arrays.
//
// Thread safety: none; one card command at a time (see javacard/lang).
#pragma once

#include <cstdint>
#include <span>

#include "orvane/common/lib/smartcard/iso7816/iso7816.h"
#include "orvane/fiscal-drive-emulator/javacard/lang/lang.h"

namespace orvane::fiscal_drive_emulator::javacard::framework {

using lang::Bytes;
namespace iso7816 = ::orvane::common::lib::smartcard::iso7816;

// A raised status word: ends the command; the card answers its two bytes and nothing else.
// Kept apart from the text failures of javacard/lang (`lang::Failure`), which the card answers
// with 6F 00; neither derives from the other.
class ISOException : public std::exception {
 public:
  explicit ISOException(iso7816::SW sw) : sw_(sw), stack_(lang::CallStack::Capture()) {}
  const char* what() const noexcept override { return "card status word raised"; }
  iso7816::SW GetReason() const { return sw_; }
  // Where it was raised.
  const lang::CallStack& Stack() const { return stack_; }

  // Raises the status word.
  [[noreturn]] static void throwIt(iso7816::SW sw) { throw ISOException(sw); }

 private:
  iso7816::SW sw_;
  lang::CallStack stack_;
};

// The command the applet is given. The buffer holds the command on entry (CLA, INS, P1, P2, Lc
// and the data at offsets 0, 1, 2, 3, 4, 5...) and the answer data on exit.
class APDU {
 public:
  virtual ~APDU() = default;
  virtual Bytes& GetBuffer() = 0;
  // Declares the answer data: `length` bytes of the buffer from `offset`. Nothing is sent here:
  // the card reads the declaration when the applet returns; a later call replaces an earlier one.
  virtual void SetOutgoingAndSend(std::int16_t offset, std::int16_t length) = 0;
};

// The one APDU implementation; lives for one command.
class ApduImpl : public APDU {
 public:
  explicit ApduImpl(Bytes buffer) : Buffer(std::move(buffer)) {}

  Bytes& GetBuffer() override { return Buffer; }
  void SetOutgoingAndSend(std::int16_t offset, std::int16_t length) override {
    HasOutput = true;
    OutOff = offset;
    OutLen = length;
  }

  Bytes Buffer;
  bool HasOutput = false;
  std::int16_t OutOff = -1;
  std::int16_t OutLen = -1;
};

// Compares `length` bytes of src from srcOff with dest from destOff as unsigned values: 0 when
// equal, -1 when the first differing byte of src is smaller, 1 when larger. Raises "Index out
// of bounds" when either range does not fit.
std::int8_t ArrayCompare(std::span<const std::uint8_t> src, std::int16_t srcOff, std::span<const std::uint8_t> dest,
                         std::int16_t destOff, std::int16_t length);

// The card's transient-array service: a zero-filled array charged to the RAM budget for any
// non-zero event, to the NVM budget for event 0 (mem). Nothing ever clears it afterwards.
Bytes MakeTransientByteArray(std::int16_t length, std::uint8_t event);

}  // namespace orvane::fiscal_drive_emulator::javacard::framework
