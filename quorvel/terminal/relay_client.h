// The card relay client: the pseudo reader the terminal layer uses for `EmulatorAddress`, and
// the card it yields. The framing lives in quorvel/smartcard/relay/frame.h.
//
// `Connect` dials the address (15 s dial time-out, TCP keep-alive every 3 s, TCP_NODELAY) and
// reads the ATR frame; every command then goes out as one frame in one send and its answer
// frame is read back. Every read and write has the deadline `RelayTimeout` (60 s unless set):
// a peer that goes silent fails the operation instead of holding the card lock for good.
//
// Errors: an unreachable server and every failed read are `ErrUnresponsiveCard` (logged, except
// a connection the server closed cleanly before an answer); a failed write is the write error
// itself; a command over 255 bytes is refused before anything is written. Answers are returned
// as they came, without a length check (a caller reading the status word treats an answer
// shorter than two bytes as a failed command).
//
// Ownership: a card owns its connection and closes it on `Disconnect` (or destruction). One
// card carries one exchange at a time; the terminal lock keeps transactions in sequence.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "orvane/common/lib/errors/errors.h"
#include "orvane/common/lib/smartcard/smartcard.h"
#include "quorvel/terminal/terminal.h"

namespace quorvel::terminal {

class RemoteReader : public sc::Reader {
 public:
  explicit RemoteReader(std::string address) : address_(std::move(address)) {}

  // Share mode and protocols are ignored; one new TCP connection per call.
  errors::Result<std::shared_ptr<sc::Card>> Connect(std::uint32_t shareMode, std::uint32_t protocols) override;
  bool IsCardPresent() override { return true; }
  // The address, unchanged.
  std::string Name() override { return address_; }

 private:
  std::string address_;
};

// Takes ownership of a connected stream socket, reads the ATR frame and returns the card.
errors::Result<std::shared_ptr<sc::Card>> NewRemoteCard(int fd);

}  // namespace quorvel::terminal
