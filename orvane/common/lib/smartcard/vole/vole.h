// VOLE: card access through the host's PC/SC library, the second card-access flavour of the
// terminal layer.
//
// Two layers: a thin binding that turns each library call into a method with a typed error
// (`Context`, `Card`), and on top of it `ReaderImpl` and `CardImpl`, which implement the
// smart-card interfaces the same way the daemon socket flavour does (disconnect resets the
// card; `TransmitAPDU` carries the T=0 adaptation and checks the answer holds a status word).
//
// The library is reached through `Library`, a table of the PC/SC calls. A build that found the
// system PC/SC library uses it; a build without it (the fiscal device) uses `NoLibrary`, whose
// every call fails with code 0x8010001F (SCARD_E_UNEXPECTED) and whose error texts are empty.
// Tests may install their own table with `SetLibrary`.
//
// Errors: a non-zero library result is an `Error` reason (the code and its PC/SC name; empty
// text without the library); operations that name a message wrap it with that message.
//
// Thread safety: none of the objects lock anything; the terminal layer's lock keeps card work
// in sequence. `SetLibrary` must not race with library calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvane/common/lib/errors/errors.h"
#include "orvane/common/lib/smartcard/smartcard.h"

namespace orvane::common::lib::smartcard::vole {

// PC/SC enumerations, holding the PC/SC constants of the same meaning.
using ShareMode = std::uint32_t;
using Protocol = std::uint32_t;
using Disposition = std::uint32_t;
using State = std::uint32_t;
using StateFlag = std::uint32_t;
using Attrib = std::uint32_t;

inline constexpr std::uint32_t kScopeSystem = 2;
inline constexpr ShareMode kShareExclusive = 1;
inline constexpr Disposition kResetCard = 1;
inline constexpr StateFlag kStatePresent = 0x20;  // a card is in the reader
inline constexpr std::uint32_t kUnexpected = 0x8010001F;

inline constexpr std::size_t kStatusReaderBuffer = 129;
inline constexpr std::size_t kMaxATR = 33;
inline constexpr std::size_t kTransmitBuffer = 65548;
inline constexpr std::size_t kControlBuffer = 65535;

// A PC/SC return code.
class Error : public errors::Cause {
 public:
  Error(std::uint32_t code, std::string text) : code_(code), text_(std::move(text)) {}
  std::string Text() const override { return text_; }
  std::uint32_t Code() const { return code_; }

 private:
  std::uint32_t code_;
  std::string text_;
};

// One reader for `GetStatusChange`.
struct ReaderState {
  std::string Reader;
  void* UserData = nullptr;
  StateFlag CurrentState = 0;
  StateFlag EventState = 0;
  std::vector<std::uint8_t> Atr;
};

struct CardStatus {
  std::string Reader;
  smartcard::vole::State State = 0;
  Protocol ActiveProtocol = 0;
  std::vector<std::uint8_t> Atr;
};

// The PC/SC calls. Handles are pointer-sized; every call returns the PC/SC result code.
class Library {
 public:
  virtual ~Library() = default;
  virtual std::uint32_t EstablishContext(std::uint32_t scope, std::uintptr_t* ctx) = 0;
  virtual std::uint32_t ReleaseContext(std::uintptr_t ctx) = 0;
  virtual std::uint32_t IsValidContext(std::uintptr_t ctx) = 0;
  virtual std::uint32_t Cancel(std::uintptr_t ctx) = 0;
  // The names as the library lists them (each zero-terminated, then an empty one).
  virtual std::uint32_t ListReaders(std::uintptr_t ctx, std::string* multi) = 0;
  virtual std::uint32_t ListReaderGroups(std::uintptr_t ctx, std::string* multi) = 0;
  // Updates EventState and Atr of each state on success.
  virtual std::uint32_t GetStatusChange(std::uintptr_t ctx, std::uint32_t timeoutMs, std::span<ReaderState> states) = 0;
  virtual std::uint32_t Connect(std::uintptr_t ctx, const std::string& reader, ShareMode mode, Protocol protocols,
                                std::uintptr_t* card, Protocol* active) = 0;
  virtual std::uint32_t Disconnect(std::uintptr_t card, Disposition d) = 0;
  virtual std::uint32_t Reconnect(std::uintptr_t card, ShareMode mode, Protocol protocols, Disposition init,
                                  Protocol* active) = 0;
  virtual std::uint32_t BeginTransaction(std::uintptr_t card) = 0;
  virtual std::uint32_t EndTransaction(std::uintptr_t card, Disposition d) = 0;
  // `reader` and `atr` come sized to the buffers to pass; they are cut to what was returned.
  virtual std::uint32_t Status(std::uintptr_t card, std::string* reader, State* state, Protocol* protocol,
                               std::vector<std::uint8_t>* atr) = 0;
  // `recv` comes sized to the receive buffer and is cut to the answer.
  virtual std::uint32_t Transmit(std::uintptr_t card, Protocol protocol, std::span<const std::uint8_t> command,
                                 std::vector<std::uint8_t>* recv) = 0;
  virtual std::uint32_t Control(std::uintptr_t card, std::uint32_t code, std::span<const std::uint8_t> in,
                                std::vector<std::uint8_t>* out) = 0;
  virtual std::uint32_t GetAttrib(std::uintptr_t card, Attrib id, std::vector<std::uint8_t>* value) = 0;
  virtual std::uint32_t SetAttrib(std::uintptr_t card, Attrib id, std::span<const std::uint8_t> value) = 0;
  // The text of a result code.
  virtual std::string ErrorText(std::uint32_t code) = 0;
};

// The system library when the build found one, else `NoLibrary()`.
Library& SystemLibrary();
// The table of a build without the library: every call fails with 0x8010001F, texts are empty.
Library& NoLibrary();
// The table in use (initially `SystemLibrary()`), and the test seam that replaces it.
Library& CurrentLibrary();
void SetLibrary(Library& lib);
// Whether this build carries the system library.
bool HaveSystemLibrary();

// ---- binding ----

class Card;

class Context {
 public:
  explicit Context(std::uintptr_t ctx = 0) : ctx_(ctx) {}

  errors::Result<> Release();
  errors::Result<bool> IsValid();
  errors::Result<> Cancel();
  // Failure wrapped with "failed to list smartcard readers".
  errors::Result<std::vector<std::string>> ListReaders();
  errors::Result<std::vector<std::string>> ListReaderGroups();
  // `timeout` is passed in whole milliseconds (negative: 0; beyond 2^32-1 ms: no limit).
  errors::Result<> GetStatusChange(std::span<ReaderState> states, std::chrono::milliseconds timeout);
  // Failure wrapped with "failed connect smartcard in reader '%v'".
  errors::Result<Card> Connect(const std::string& reader, ShareMode mode, Protocol protocols);

  std::uintptr_t Handle() const { return ctx_; }

  // Flavour operations.
  errors::Result<std::vector<std::shared_ptr<smartcard::Reader>>> ListReadersWithCard();

 private:
  std::uintptr_t ctx_;
};

// Establishes a library context (the system scope by default); a bare `Error` on failure.
errors::Result<Context> EstablishContext(std::uint32_t scope = kScopeSystem);

class Card {
 public:
  Card(std::uintptr_t handle, Protocol active) : handle_(handle), activeProtocol_(active) {}

  Protocol ActiveProtocol() const { return activeProtocol_; }
  std::uintptr_t Handle() const { return handle_; }
  // Failure wrapped with "failed to disconnect smartcard id %v".
  errors::Result<> Disconnect(Disposition d);
  errors::Result<> Reconnect(ShareMode mode, Protocol protocols, Disposition init);
  errors::Result<> BeginTransaction();
  errors::Result<> EndTransaction(Disposition d);
  errors::Result<CardStatus> Status();
  // Failure wrapped with "failed to transmit command %x to smartcard id %v".
  errors::Result<std::vector<std::uint8_t>> Transmit(std::span<const std::uint8_t> command);
  errors::Result<std::vector<std::uint8_t>> Control(std::uint32_t code, std::span<const std::uint8_t> in);
  errors::Result<std::vector<std::uint8_t>> GetAttrib(Attrib id);
  errors::Result<> SetAttrib(Attrib id, std::span<const std::uint8_t> value);

 private:
  std::uintptr_t handle_;
  Protocol activeProtocol_;
};

// ---- flavour ----

class ReaderImpl : public smartcard::Reader {
 public:
  ReaderImpl(Context ctx, std::string name) : ctx_(ctx), name_(std::move(name)) {}

  // Connects, then reads the card's status for its ATR (failure wrapped with "failed to
  // retrieve card status in reader '%v'").
  errors::Result<std::shared_ptr<smartcard::Card>> Connect(std::uint32_t shareMode, std::uint32_t protocols) override;
  // One 10 ms status query; a failure is logged as a warning and answers false.
  bool IsCardPresent() override;
  std::string Name() override { return name_; }
  void WaitUntilCardRemoved();

 private:
  Context ctx_;
  std::string name_;
};

class CardImpl : public smartcard::Card {
 public:
  CardImpl(Context ctx, vole::Card card, smartcard::ATR atr) : ctx_(ctx), card_(card), atr_(std::move(atr)) {}

  smartcard::ATR ATR() override { return atr_; }
  // Disconnects with a card reset.
  errors::Result<> Disconnect() override;
  errors::Result<std::vector<std::uint8_t>> Transmit(std::span<const std::uint8_t> command) override;
  errors::Result<smartcard::ResponseAPDU> TransmitAPDU(const smartcard::CommandAPDU& apdu) override;

 private:
  Context ctx_;
  vole::Card card_;
  smartcard::ATR atr_;
};

}  // namespace orvane::common::lib::smartcard::vole
