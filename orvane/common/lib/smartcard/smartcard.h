// The vocabulary of every exchange with a smart card: the answer-to-reset, command and response
// APDU byte types with their text forms, the builders of short ISO 7816-4 commands, the answer
// check `Response`, the `Reader` and `Card` interfaces behind which every way of reaching the
// fiscal drive hides (PC/SC flavours, remote terminal, card relay, emulator, log replay), the
// process-wide T=0 adaptation switch, and what the two PC/SC flavours share: the names of the
// PC/SC return codes and the command exchange with the T=0 adaptation.
//
// Short commands only: one-byte Lc and Le, at most 255 data bytes.
//
// Text forms. The terminal layer logs commands as "<< %s" and answers as ">> %s" (the applet
// client with the arrows swapped) and the APDU log parser reads these lines back: a command is
// its header as four two-digit upper-case hex groups separated by blanks, then Lc, then the data
// as one hex run, then Le; an answer is its data as one hex run, a blank and the four-digit status
// word. Keep these separators and groupings.
//
// Thread safety: the value types are plain byte strings owned by their holder and immutable once
// built. A `Card` is used by one thread at a time (the terminal layer serialises all card work).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "orvane/common/lib/errors/errors.h"

namespace orvane::common::lib::smartcard {

// The card's answer to reset, as read when the card was connected.
class ATR : public std::vector<std::uint8_t> {
 public:
  using std::vector<std::uint8_t>::vector;
  ATR() = default;
  explicit ATR(std::vector<std::uint8_t> b) : std::vector<std::uint8_t>(std::move(b)) {}

  // Lower-case hex of all bytes, no separators.
  std::string String() const;
};

// One short command: CLA, INS, P1, P2, then optionally P3 (Lc or Le), data and Le.
class CommandAPDU : public std::vector<std::uint8_t> {
 public:
  using std::vector<std::uint8_t>::vector;
  CommandAPDU() = default;
  explicit CommandAPDU(std::vector<std::uint8_t> b) : std::vector<std::uint8_t>(std::move(b)) {}

  // True when the bytes after the header are nothing, one length byte, or Lc followed by the
  // data alone or by the data and Le; lengths are taken modulo 256 as in a one-byte field.
  bool IsValid() const;
  // "00 A4 04 00 0E 66697363...", "80 CA 9F 7F 00", "00 A4 04 00 02 3F00 00" (data then Le);
  // "Invalid APDU" for a command that is not valid.
  std::string String() const;
};

// The card's answer: data bytes followed by the status bytes SW1 SW2.
class ResponseAPDU : public std::vector<std::uint8_t> {
 public:
  using std::vector<std::uint8_t>::vector;
  ResponseAPDU() = default;
  explicit ResponseAPDU(std::vector<std::uint8_t> b) : std::vector<std::uint8_t>(std::move(b)) {}

  // The status word, SW1 high. 0 for an answer shorter than two bytes (as are SW1 and SW2).
  std::uint16_t SW() const;
  std::uint8_t SW1() const;
  std::uint8_t SW2() const;
  // All bytes but the status word (a view into this answer); empty for two bytes or fewer.
  std::span<const std::uint8_t> Data() const;
  // "0102 9000" (data, blank, status word); "9000" for a bare status word; "" for no bytes.
  std::string String() const;
};

// Header only: CLA INS P1 P2.
CommandAPDU Command1(std::uint8_t cla, std::uint8_t ins, std::uint8_t p1, std::uint8_t p2);
// Header and expected length: CLA INS P1 P2 Le.
CommandAPDU Command2(std::uint8_t cla, std::uint8_t ins, std::uint8_t p1, std::uint8_t p2, std::uint8_t le);
// Header and data: CLA INS P1 P2 Lc data, Lc being the data length (00 for empty data).
// `data` must be at most 255 bytes.
CommandAPDU Command3(std::uint8_t cla, std::uint8_t ins, std::uint8_t p1, std::uint8_t p2,
                     std::span<const std::uint8_t> data);

// Checks an answer: the bytes themselves when there are at least two, else the error
// "invalid response size %d, it shouldn't be less %v".
errors::Result<ResponseAPDU> Response(std::vector<std::uint8_t> b);

// A connected card. Implementations: the cards of the PC/SC flavours, the card relay client,
// the remote-terminal reader, the emulator and the APDU-log replay card.
class Card {
 public:
  virtual ~Card() = default;
  // The answer to reset read when the card was connected.
  virtual smartcard::ATR ATR() = 0;
  // Releases the card; the card is not used afterwards.
  virtual errors::Result<> Disconnect() = 0;
  // Raw exchange: the command bytes out, the answer bytes back, no checks.
  virtual errors::Result<std::vector<std::uint8_t>> Transmit(std::span<const std::uint8_t> command) = 0;
  // One command exchange. The PC/SC flavours and the remote-terminal reader pass the answer
  // through `Response`, so it has at least the two status bytes; the card relay client returns
  // it as it came, so a caller reading the status word treats a shorter answer as a failure.
  virtual errors::Result<ResponseAPDU> TransmitAPDU(const CommandAPDU& command) = 0;
};

// A card reader. A reader may hand out itself as its card (the remote-terminal reader), so
// cards are shared pointers.
class Reader {
 public:
  virtual ~Reader() = default;
  // Connects the card in the reader with the PC/SC share mode and protocol mask (the terminal
  // layer passes 1 and 3). A failure's text carries the PC/SC reason, such as
  // "SCARD_W_UNRESPONSIVE_CARD" or "SCARD_E_PROTO_MISMATCH".
  virtual errors::Result<std::shared_ptr<Card>> Connect(std::uint32_t share_mode, std::uint32_t protocol) = 0;
  // Whether a card sits in the reader.
  virtual bool IsCardPresent() = 0;
  // The reader's name (an address for the remote kinds).
  virtual std::string Name() = 0;
};

// The T=0 adaptation of the PC/SC flavours, off at start. The service sets it once at start,
// before any card is used; afterwards it is only read.
inline std::atomic<bool> AdaptT0Protocol{false};

// What the PC/SC flavours send for `command`: with `AdaptT0Protocol` on, a 4-byte command gets
// the byte 00 (Le) appended; otherwise the command unchanged.
CommandAPDU AdaptT0Command(const CommandAPDU& command);
// The GET RESPONSE 00 C0 00 00 xx the PC/SC flavours send once when `AdaptT0Protocol` is on and
// the answer is exactly the two bytes 61 xx; nothing otherwise (the answer is then final).
std::optional<CommandAPDU> T0GetResponse(std::span<const std::uint8_t> answer);

// ---- what the two PC/SC flavours share (WREN, the daemon socket flavour, and VOLE, the
// system library flavour) ----

// The PC/SC name of a return code: "SCARD_E_NO_SMARTCARD", ...; "Unknown error" for a code
// outside the standard ranges.
std::string PCSCErrorString(std::uint32_t rv);

// One command exchange of a PC/SC flavour: the T=0 adaptation around one raw transmit, and the
// answer check. `transmit(bytes)` is the flavour's raw exchange returning the answer bytes;
// `id` names the card in messages. The command goes out as `AdaptT0Command` makes it; an answer
// of exactly 61 xx is followed by the one GET RESPONSE of `T0GetResponse`, whose answer is
// returned instead. Every answer must hold at least the status word.
template <class Transmit, class ID>
errors::Result<ResponseAPDU> TransmitAPDU(Transmit&& transmit, const CommandAPDU& apdu, const ID& id) {
  auto exchange = [&](const CommandAPDU& command) -> errors::Result<ResponseAPDU> {
    auto answer = transmit(std::span<const std::uint8_t>(command));
    if (!answer) {
      return errors::Errorsf(answer.error(), "failed to transmit apdu command '%v' to smartcard id '%v'", command, id);
    }
    // Kept for the message only when the check is going to fail.
    const std::vector<std::uint8_t> bytes = answer->size() < 2 ? *answer : std::vector<std::uint8_t>{};
    auto response = Response(std::move(*answer));
    if (!response) {
      return errors::Errorsf(response.error(), "failed to parse response '%x' for apdu command '%v' of smartcard id '%v'",
                             bytes, command, id);
    }
    return response;
  };
  auto response = TRY(exchange(AdaptT0Command(apdu)));
  if (auto get = T0GetResponse(response)) return exchange(*get);
  return response;
}

}  // namespace orvane::common::lib::smartcard
