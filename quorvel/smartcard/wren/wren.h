// WREN: card access through the PC/SC daemon's socket protocol (no PC/SC library), the first
// card-access flavour of the terminal layer, on top of the daemon client of
// quorvel/smartcard/pcsc.
//
// `EstablishContext` opens its own daemon connection and context; readers and cards made from
// a context share that connection and fail once it is released. Cards are connected in the
// share mode and with the protocols the caller gives, and disconnected with a card reset.
//
// `TransmitAPDU` carries the T=0 adaptation of `smartcard::AdaptT0Protocol` and returns only
// answers that hold a status word. Answers are received into a 258-byte buffer (256 data bytes
// and the status word); a longer answer is an error.
//
// Ownership and lifetime: a `Context` lives for one terminal transaction; `Release` releases the
// daemon context and closes the connection. Without `Release` the connection closes when the
// context and the readers and cards made from it are all gone (they share it). Thread safety: none; the terminal layer's lock keeps all card work of the
// process in sequence.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "orvane/common/lib/errors/errors.h"
#include "orvane/common/lib/smartcard/smartcard.h"
#include "quorvel/smartcard/pcsc/pcsc.h"

namespace quorvel::smartcard::wren {

namespace errors = ::orvane::common::lib::errors;
namespace sc = ::orvane::common::lib::smartcard;

// Size of the answer buffer of `Transmit`.
inline constexpr std::size_t kRecvBufferSize = 258;

// The daemon connection and context shared by a context's readers and cards.
struct Session {
  std::unique_ptr<pcsc::PCSCLiteClient> client;
  std::uint32_t ctxID = 0;
};

class Context {
 public:
  explicit Context(std::shared_ptr<Session> s) : s_(std::move(s)) {}

  // Releases the daemon context (its failure is the result) and closes the connection.
  errors::Result<> Release();
  // One reader per record in use, in table order.
  errors::Result<std::vector<std::shared_ptr<sc::Reader>>> ListReaders();
  // Only readers holding a present and powered card.
  errors::Result<std::vector<std::shared_ptr<sc::Reader>>> ListReadersWithCard();
  // Polls the reader table every 250 ms until a reader holds a card; waits without limit.
  errors::Result<std::shared_ptr<sc::Reader>> WaitForCardPresent();

 private:
  errors::Result<std::vector<std::shared_ptr<sc::Reader>>> List(bool withCard);
  std::shared_ptr<Session> s_;
};

// Connects to the daemon and establishes a context in the system scope. Failures: wrapped with
// "failed to connect to pcsclite" or "failed to establish context".
errors::Result<Context> EstablishContext();

// A reader with a snapshot of its record, renewed by `IsCardPresent`.
class ReaderImpl : public sc::Reader {
 public:
  ReaderImpl(std::shared_ptr<Session> s, pcsc::Reader snapshot) : s_(std::move(s)), reader_(snapshot) {}

  errors::Result<std::shared_ptr<sc::Card>> Connect(std::uint32_t shareMode, std::uint32_t protocols) override;
  // Syncs the table; false when that fails or the reader is gone.
  bool IsCardPresent() override;
  std::string Name() override { return reader_.Name(); }
  // Polls every 250 ms while a card is present.
  void WaitUntilCardRemoved();

 private:
  std::shared_ptr<Session> s_;
  pcsc::Reader reader_;
};

class CardImpl : public sc::Card {
 public:
  CardImpl(std::shared_ptr<Session> s, std::int32_t cardID, std::uint32_t protocol, sc::ATR atr)
      : s_(std::move(s)), cardID_(cardID), protocol_(protocol), atr_(std::move(atr)) {}

  sc::ATR ATR() override { return atr_; }
  // Disconnects with a card reset.
  errors::Result<> Disconnect() override;
  errors::Result<std::vector<std::uint8_t>> Transmit(std::span<const std::uint8_t> command) override;
  errors::Result<sc::ResponseAPDU> TransmitAPDU(const sc::CommandAPDU& apdu) override;

  std::int32_t ID() const { return cardID_; }
  std::uint32_t Protocol() const { return protocol_; }

 private:
  std::shared_ptr<Session> s_;
  std::int32_t cardID_;
  std::uint32_t protocol_;
  sc::ATR atr_;
};

}  // namespace quorvel::smartcard::wren
