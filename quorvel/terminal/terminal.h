// The card terminal layer: the one door through which the service and the tools reach a
// fiscal drive.
//
// It hides the card-access flavour (the PC/SC daemon socket, the system PC/SC library, the
// remote terminal, or a card emulator / card relay reached over TCP), recognises fiscal drives
// by their ATR, names each drive by the `FactoryID` read from its CPLC, selects the fiscal
// applet, probes its version and runs the caller's callback on the card, one transaction at a
// time under the process-wide `TerminalLock`.
//
//   Execute(id, fn)  the drive with factory id `id`: connect, CPLC read (80 CA 9F 7F 00, then
//                    00 CA 9F 7F after 6D00), SELECT "fiscaldriveS01", version probe,
//                    fn(card, version), deselect (00 A4 04 00 00), disconnect, release. With USB
//                    power control enabled, a failure "SCARD_W_UNRESPONSIVE_CARD" or "no card
//                    found" causes one power cycle (off, 1 s, on, 1 s; outside the lock) and one
//                    more attempt, whose result is returned.
//   Each(fn)         every usable card: connect, CPLC read, fn(reader, card, id); the applet is
//                    neither selected nor probed. Succeeds when a callback succeeded, and also
//                    when all were skipped or failed, unless a card was unresponsive.
//
// At trace level the layer logs its own commands as "<< %s" and their answers as ">> %s" in
// the smart-card text forms (read back by the APDU log parser); neither the version probe nor
// the callback's commands are logged here.
//
// Settings are process globals written once by the start-up of the service or a tool before
// the first card operation and only read afterwards.
//
// Thread safety: `Each` and every attempt of `Execute` hold `TerminalLock` for the whole
// transaction, callbacks included. The lock is not re-entrant: a callback must not call `Each`
// or `Execute` (one that does on the same thread gets an error instead of a deadlock).
// `EstablishContext`, `Context::ListReadersWithCard` and `Context::Release` take no lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "orvane/common/lib/codec/factory_id.h"
#include "orvane/common/lib/errors/errors.h"
#include "orvane/common/lib/smartcard/smartcard.h"
#include "orvane/common/lib/smartcard/vole/vole.h"
#include "quorvel/smartcard/wren/wren.h"
#include "quorvel/usbcontrol/usbcontrol.h"

namespace quorvel::terminal {

namespace errors = ::orvane::common::lib::errors;
namespace codec = ::orvane::common::lib::codec;
namespace sc = ::orvane::common::lib::smartcard;

// ---- settings ----

// The card-access flavour, printed as its number.
using API = int;
inline constexpr API WREN = 0;            // the PC/SC daemon socket
inline constexpr API VOLE = 1;            // the system PC/SC library
inline constexpr API RemoteTerminal = 2;  // readers lent by remote card holders

inline API SmartCardAPI = WREN;
// When non-empty (TCP host:port) the only reader is one relay pseudo reader for this address,
// whatever `SmartCardAPI` says.
inline std::string EmulatorAddress;
// Cards whose ATR is not in `KnownATRs` are used under the name "UNKNOWN_<atr hex>".
inline bool AcceptUnknownJavacard = false;
// `Execute` takes the first card with a known or accepted ATR without reading its CPLC; `Each`
// probes the applet instead of reading the CPLC, passes the factory id FF..FF and stops after
// the first successful callback.
inline bool PromiscuousMode = false;
// When present and enabled, `Execute` retries once after a USB power cycle.
inline std::shared_ptr<usbcontrol::USBControl> USBPowerControl;
// Deadline of every read and write of the card relay client (a silent peer fails the card
// operation as unresponsive after it).
inline std::chrono::milliseconds RelayTimeout{60'000};

// Held for the whole of `Each` and of every attempt of `Execute`.
inline std::mutex TerminalLock;

// ---- recognised cards ----

struct ATRInfo {
  sc::ATR ATR;
  std::string Name;
  // The ATR in lower-case hex, ": " and the name.
  std::string String() const { return ATR.String() + ": " + Name; }
};

// The 16 recognised card ATRs, in matching order.
extern const std::vector<ATRInfo> KnownATRs;

// An applet identifier, printed with %x.
using AppletID = std::vector<std::uint8_t>;
// "fiscaldriveS01".
extern const AppletID AppletAID;

// ---- sentinels ----

inline const errors::ErrorFactory ErrNoCardFound = errors::ErrorMessage("no card found");
inline const errors::ErrorFactory ErrUnresponsiveCard = errors::ErrorMessage("SCARD_W_UNRESPONSIVE_CARD");

// ---- remote-terminal flavour ----

// The remote-terminal server's context, lent to the terminal layer for `SmartCardAPI` 2.
class RemoteTerminalContext {
 public:
  virtual ~RemoteTerminalContext() = default;
  // The readers whose card holders lent a card with a known factory id.
  virtual errors::Result<std::vector<std::shared_ptr<sc::Reader>>> ListReadersWithCard() = 0;
};
// Set by the remote-terminal server when it starts (cleared with nullptr when it stops).
void SetRemoteTerminalContext(std::shared_ptr<RemoteTerminalContext> ctx);
std::shared_ptr<RemoteTerminalContext> CurrentRemoteTerminalContext();

// ---- contexts ----

// One transaction's access to the cards: exactly one source is live (the emulator address when
// it was set at `EstablishContext`, else the flavour `SmartCardAPI` named). Movable; released
// by `Release`, or quietly by the destructor when that was not called.
class Context {
 public:
  Context(Context&& o) noexcept;
  Context& operator=(Context&& o) noexcept;
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ~Context();

  // Readers holding a card: one relay pseudo reader for an address; the flavour's readers with
  // a card otherwise.
  errors::Result<std::vector<std::shared_ptr<sc::Reader>>> ListReadersWithCard();
  // Releases the flavour's context (nothing for an address or the remote terminal).
  errors::Result<> Release();

  API Api() const { return api_; }
  const std::string& Address() const { return address_; }

 private:
  friend errors::Result<Context> EstablishContext();
  Context() = default;

  API api_ = WREN;
  std::string address_;
  std::optional<smartcard::wren::Context> wren_;
  std::optional<sc::vole::Context> vole_;
  std::shared_ptr<RemoteTerminalContext> remote_;
  bool live_ = false;
};

// Opens a context: for `EmulatorAddress` (nothing contacted), else for `SmartCardAPI` (0: a
// daemon connection and context, errors unchanged; 1: a library context; 2: the remote
// terminal's context). Another `SmartCardAPI` fails with "unsupported smartcard driver
// selected".
errors::Result<Context> EstablishContext();

// ---- transactions ----

using EachFunc = std::function<errors::Result<>(sc::Reader& reader, sc::Card& card, const codec::FactoryID& id)>;
using ExecuteFunc = std::function<errors::Result<>(sc::Card& card, std::uint16_t appletVersion)>;

// Runs fn on every usable card (see the top of this header). Errors: the context's or the
// reader list's failure unchanged, `ErrNoCardFound` without a reader, `ErrUnresponsiveCard`
// when no callback succeeded and a card did not respond.
errors::Result<> Each(const EachFunc& fn);

// Runs fn on the drive with factory id `id` (see the top of this header). Returns fn's result,
// or: `ErrNoCardFound` when no drive matched (with the connect errors chained behind it when
// the last reader failed to connect), `ErrUnresponsiveCard` when the last reader failed to
// connect and a card was unresponsive, the SELECT failure ("failed to execute select applet
// command", or an `SWError` with "applet select error"), the version probe's failure, or the
// context's failure.
errors::Result<> Execute(const codec::FactoryID& id, const ExecuteFunc& fn);

// Test seam: the waits of the power cycle.
inline void (*SleepFor)(std::chrono::milliseconds) = nullptr;

}  // namespace quorvel::terminal
