/*
 * Runs transactions with a card in a reader. `Execute` looks for the card with a given factory id,
 * selects the applet, probes its version and hands the card to a callback; after some failures it
 * power-cycles the USB port and tries once more. `Each` instead offers the cards it can identify
 * to its callback, without selecting the applet. Both hold `TerminalLock` for the whole run and
 * open a fresh `Context` on the backend the global settings name. Scope guards undo the steps in
 * reverse: card disconnected, context released, lock freed.
 */
#include "quorvel/terminal/terminal.h"

#include <string_view>
#include <thread>

#include "orvane/common/lib/applet/applet.h"
#include "orvane/common/lib/applet/applet0400/sw_error.h"
#include "orvane/common/lib/logger/logger.h"
#include "orvane/common/lib/smartcard/iso7816/iso7816.h"
#include "quorvel/terminal/relay_client.h"

namespace quorvel::terminal {
namespace {

namespace logger = ::orvane::common::lib::logger;
namespace format = ::orvane::common::lib::format;
namespace applet = ::orvane::common::lib::applet;
namespace iso7816 = ::orvane::common::lib::smartcard::iso7816;

using Readers = std::vector<std::shared_ptr<sc::Reader>>;

constexpr std::uint32_t kShareExclusive = 1;
constexpr std::uint32_t kProtocolsT0T1 = 3;

// Guards `remote_ctx` alone. It is separate from `TerminalLock`, so the remote context can be
// replaced while a transaction is running.
std::mutex remote_mu;
std::shared_ptr<RemoteTerminalContext> remote_ctx;

// Set while this thread runs a transaction, so that a callback calling back in fails instead of
// waiting for a lock its own thread holds.
thread_local bool in_transaction = false;

const sc::CommandAPDU& CPLCCommand() {
  static const sc::CommandAPDU c = sc::Command3(0x80, 0xCA, 0x9F, 0x7F, {});
  return c;
}
// Fallback for a card that answers `CPLCCommand` with `SW_INS_NOT_SUPPORTED`; the class byte is 00
// here and 80 there.
const sc::CommandAPDU& CPLCCommandNoLe() {
  static const sc::CommandAPDU c = sc::Command1(0x00, 0xCA, 0x9F, 0x7F);
  return c;
}
const sc::CommandAPDU& SelectCommand() {
  static const sc::CommandAPDU c = sc::Command3(0x00, 0xA4, 0x04, 0x00, AppletAID);
  return c;
}
// A select with an empty name, sent as 00 A4 04 00 00.
const sc::CommandAPDU& DeselectCommand() {
  static const sc::CommandAPDU c = sc::Command3(0x00, 0xA4, 0x04, 0x00, {});
  return c;
}

// One of the layer's own commands, trace-logged with its answer.
errors::Result<sc::ResponseAPDU> Send(sc::Card& card, const sc::CommandAPDU& command) {
  logger::Tracef("<< %s", command);
  auto r = card.TransmitAPDU(command);
  if (r) logger::Tracef(">> %s", *r);
  return r;
}

// The size test must come first: an answer under two bytes has no status word, and so is not OK
// whichever `sw` is asked for.
bool IsOK(const sc::ResponseAPDU& r, iso7816::SW sw = iso7816::SW_NO_ERROR) { return r.size() >= 2 && r.SW() == sw; }

// The failure of an answer that is not 90 00: the status word's `SWError`, or the size error
// of an answer too short to carry one.
errors::Error StatusError(const sc::ResponseAPDU& r) {
  if (r.size() < 2) return sc::Response(std::vector<std::uint8_t>(r.begin(), r.end())).error();
  auto info = std::make_shared<errors::ErrorInfo>();
  info->Reason = applet::applet0400::NewSW(r.SW());
  return errors::Error(std::move(info));
}

errors::Result<std::vector<std::uint8_t>> GetCPLC(sc::Card& card, sc::Reader& reader) {
  // No id is read in this mode: the card gets one made of FF bytes. The two commands only have to
  // get an answer; their status words are not looked at.
  if (PromiscuousMode) {
    TRY(Send(card, SelectCommand()), "failed to execute select applet command");
    TRY(Send(card, DeselectCommand()), "failed to execute deselect applet command");
    return std::vector<std::uint8_t>(codec::FactoryID::kSize, 0xFF);
  }
  auto r = Send(card, CPLCCommand());
  if (!r) {
    logger::Errorf("failed to execute CPLC command: %v", r.error());
    return r.error();
  }
  if (IsOK(*r)) {
    auto data = r->Data();
    // Drops the tag 9F 7F and its length byte: 9F 7F 14 plus 20 bytes becomes the 20 bytes. Data
    // without the tag is kept whole.
    if (data.size() >= 3 && data[0] == 0x9F && data[1] == 0x7F) data = data.subspan(3);
    return std::vector<std::uint8_t>(data.begin(), data.end());
  }
  if (IsOK(*r, iso7816::SW_INS_NOT_SUPPORTED)) {
    r = Send(card, CPLCCommandNoLe());
    if (!r) {
      logger::Errorf("failed to execute CPLC command: %v", r.error());
      return r.error();
    }
    if (IsOK(*r)) {
      const auto data = r->Data();
      return std::vector<std::uint8_t>(data.begin(), data.end());
    }
  }
  // `r` holds the last answer, so after the fallback the error carries the fallback's status word,
  // not the first one.
  return errors::Errorsf(StatusError(*r), "failed to read CPLC of card in reader '%v'", reader.Name());
}

// The card's entry in KnownATRs, an UNKNOWN_ entry when unknown cards are accepted, or none.
std::optional<ATRInfo> CheckCard(sc::Card& card) {
  const sc::ATR atr = card.ATR();
  std::optional<ATRInfo> info;
  for (const auto& k : KnownATRs) {
    if (k.ATR == atr) {
      info = k;
      break;
    }
  }
  if (!info) {
    if (!AcceptUnknownJavacard) {
      logger::Debugf("skipped unknown ATR: %v", atr);
      return std::nullopt;
    }
    // For example, ATR 3B 80 80 01 01 gives the name UNKNOWN_3b80800101.
    info = ATRInfo{atr, "UNKNOWN_" + atr.String()};
  }
  logger::Debugf("card name: %v", *info);
  return info;
}

// Notes a connect failure that means the card does not answer.
void NoteConnectFailure(sc::Reader& reader, const errors::Error& err, bool& unresponsive) {
  logger::Warnf("failed to connect card in reader '%v': %v", reader.Name(), err);
  // Matching on the text lets errors from different backends count alike. Other failures leave
  // `unresponsive` as it was, so a flag set by an earlier reader survives later ones.
  const std::string text = format::Sprintf("%v", err);
  if (text.find("SCARD_W_UNRESPONSIVE_CARD") != std::string::npos) {
    logger::Debugf("caught error SCARD_W_UNRESPONSIVE_CARD");
    unresponsive = true;
  } else if (text.find("SCARD_E_PROTO_MISMATCH") != std::string::npos) {
    logger::Debugf("caught error SCARD_E_PROTO_MISMATCH");
    unresponsive = true;
  }
}

// Holds the terminal lock and marks this thread as inside a transaction.
class Transaction {
 public:
  // The flag is set once the lock is held, and the destructor body clears it before the `lock_`
  // member lets go.
  Transaction() : lock_(TerminalLock) { in_transaction = true; }
  ~Transaction() { in_transaction = false; }

 private:
  std::lock_guard<std::mutex> lock_;
};

// Releases the context on every way out; a failure is only logged.
class ReleaseOnExit {
 public:
  explicit ReleaseOnExit(Context& ctx) : ctx_(ctx) {}
  ~ReleaseOnExit() {
    if (auto r = ctx_.Release(); !r) logger::Errorf("failed to release terminal service context: %v", r.error());
  }

 private:
  Context& ctx_;
};

// Disconnects a card on every way out; the result is ignored.
class DisconnectOnExit {
 public:
  explicit DisconnectOnExit(sc::Card& card) : card_(card) {}
  ~DisconnectOnExit() { (void)card_.Disconnect(); }

 private:
  sc::Card& card_;
};

errors::Error Reentered() { return errors::Errorf("card transaction started inside a card transaction"); }

// The drive step of one attempt: whether the card is the drive, and if so the result.
struct Step {
  bool found = false;
  errors::Result<> result;
};

Step DriveStep(sc::Reader& reader, sc::Card& card, const codec::FactoryID& id, const ExecuteFunc& fn) {
  // Created before the first check so that each return below disconnects the card, and after the
  // deselect on the full path.
  DisconnectOnExit disconnect(card);
  if (!CheckCard(card)) return {};
  // In promiscuous mode `id` is not compared: the first card that connects and passes `CheckCard`
  // is taken as the drive.
  if (!PromiscuousMode) {
    auto cplc = GetCPLC(card, reader);
    if (!cplc) {
      logger::Warn(cplc.error());
      return {};
    }
    auto got = codec::NewFactoryID(*cplc);
    if (!got) {
      logger::Warn(got.error());
      return {};
    }
    if (!std::ranges::equal(got->Bytes(), id.Bytes())) return {};
  }
  logger::Debugf("selecting applet: %x", AppletAID);
  // From here on the card counts as the drive, so failures return with `found` set and are
  // reported instead of sending the search to another reader.
  auto sel = Send(card, SelectCommand());
  if (!sel) return {true, errors::Errorsf(sel.error(), "failed to execute select applet command")};
  if (!IsOK(*sel)) return {true, errors::Errorsf(StatusError(*sel), "applet select error")};

  // The probe must follow the select, since it is the applet that answers it: 04 01 90 00 gives
  // version 0x0401.
  applet::BaseApplet probe(card);
  auto version = probe.GetVersion();
  if (!version) return {true, errors::Errorsf(version.error(), "applet version probe failed")};

  // The callback's result is stored before the deselect, which runs after a failed callback too
  // and whose own failure does not replace that result.
  Step step{true, fn(card, *version)};
  if (auto d = Send(card, DeselectCommand()); !d) logger::Debugf("failed to execute deselect applet command: %v", d.error());
  return step;
}

errors::Result<> Attempt(const codec::FactoryID& id, const ExecuteFunc& fn) {
  // Has to come before `tx`: locking a `std::mutex` that the same thread already holds is
  // undefined behaviour.
  if (in_transaction) return Reentered();
  Transaction tx;
  auto ctx = TRY(EstablishContext());
  // Declared after `tx` and `ctx`, so it is destroyed before them: the context is released while
  // it still exists and the lock is still held.
  ReleaseOnExit release(ctx);
  const Readers readers = TRY(ctx.ListReadersWithCard());
  if (readers.empty()) return ErrNoCardFound();

  std::vector<errors::Error> connectErrors;
  bool unresponsive = false;
  for (std::size_t i = 0; i < readers.size(); ++i) {
    sc::Reader& reader = *readers[i];
    auto card = reader.Connect(kShareExclusive, kProtocolsT0T1);
    if (!card) {
      NoteConnectFailure(reader, card.error(), unresponsive);
      connectErrors.push_back(card.error());
      continue;
    }
    Step step = DriveStep(reader, **card, id, fn);
    if (step.found) return step.result;
    // The code after the loop is therefore reached when the last reader failed to connect. If that
    // reader held some other card, the answer is `ErrNoCardFound`.
    if (i + 1 == readers.size()) return ErrNoCardFound();
  }
  if (unresponsive) {
    logger::Debugf("return error SCARD_W_UNRESPONSIVE_CARD");
    return ErrUnresponsiveCard();
  }
  std::vector<errors::AnyError> chain{ErrNoCardFound()};
  // Connect errors are reduced to their text and follow `ErrNoCardFound`, which stays first in the
  // chain.
  for (const auto& e : connectErrors) chain.emplace_back(errors::Error(format::Sprintf("%v", e)));
  return errors::Merge(chain);
}

// `SleepFor`, when set, replaces the real sleep, so the USB restart can run without its two
// seconds of waiting.
void Wait(std::chrono::milliseconds d) {
  if (SleepFor) {
    SleepFor(d);
  } else {
    std::this_thread::sleep_for(d);
  }
}

void TryRestartUSB(usbcontrol::USBControl& usb) {
  usb.PowerOffUSB();
  Wait(std::chrono::seconds(1));
  // The wait after this gives the reader time to come back before `Execute` lists the readers
  // again.
  usb.PowerOnUSB();
  Wait(std::chrono::seconds(1));
}

}  // namespace

void SetRemoteTerminalContext(std::shared_ptr<RemoteTerminalContext> ctx) {
  std::lock_guard l(remote_mu);
  remote_ctx = std::move(ctx);
}

// Returns a shared reference, so a `Context` that took it keeps the object alive after a
// replacement is set.
std::shared_ptr<RemoteTerminalContext> CurrentRemoteTerminalContext() {
  std::lock_guard l(remote_mu);
  return remote_ctx;
}

// Clearing `live_` in the source leaves one owner; otherwise the moved-from destructor would
// release the context as well.
Context::Context(Context&& o) noexcept
    : api_(o.api_),
      address_(std::move(o.address_)),
      wren_(std::move(o.wren_)),
      vole_(std::move(o.vole_)),
      remote_(std::move(o.remote_)),
      live_(std::exchange(o.live_, false)) {}

Context& Context::operator=(Context&& o) noexcept {
  if (this != &o) {
    // The context held so far is released before its fields are overwritten, as nothing could
    // reach it afterwards.
    if (live_) (void)Release();
    api_ = o.api_;
    address_ = std::move(o.address_);
    wren_ = std::move(o.wren_);
    vole_ = std::move(o.vole_);
    remote_ = std::move(o.remote_);
    live_ = std::exchange(o.live_, false);
  }
  return *this;
}

Context::~Context() {
  if (live_) (void)Release();
}

errors::Result<Context> EstablishContext() {
  Context ctx;
  ctx.api_ = SmartCardAPI;
  if (!EmulatorAddress.empty()) {
    ctx.address_ = EmulatorAddress;
  } else if (SmartCardAPI == WREN) {
    ctx.wren_ = TRY(smartcard::wren::EstablishContext());
  } else if (SmartCardAPI == VOLE) {
    ctx.vole_ = TRY(sc::vole::EstablishContext());
  } else if (SmartCardAPI == RemoteTerminal) {
    ctx.remote_ = CurrentRemoteTerminalContext();
    if (!ctx.remote_) return errors::Errorf("remote terminal service is not started");
  } else {
    return errors::Errorf("unsupported smartcard driver selected");
  }
  // Set last, so that a `Context` abandoned on an error return above is destroyed without a
  // release.
  ctx.live_ = true;
  return ctx;
}

errors::Result<Readers> Context::ListReadersWithCard() {
  // The relay yields its reader without dialling. An unreachable server thus shows up as a failed
  // `Connect`, not as an empty reader list.
  if (!address_.empty()) return Readers{std::make_shared<RemoteReader>(address_)};
  if (wren_) return wren_->ListReadersWithCard();
  if (vole_) return vole_->ListReadersWithCard();
  if (remote_) return remote_->ListReadersWithCard();
  return errors::Errorf("unsupported smartcard driver selected");
}

errors::Result<> Context::Release() {
  // Cleared before the release is tried, so the destructor does not repeat it even if it fails.
  const bool live = std::exchange(live_, false);
  if (!address_.empty() || remote_) return {};
  if (wren_) return wren_->Release();
  if (vole_) {
    if (!live) return {};  // a library context is released once
    return vole_->Release();
  }
  return {};
}

errors::Result<> Each(const EachFunc& fn) {
  if (in_transaction) return Reentered();
  Transaction tx;
  auto ctx = TRY(EstablishContext());
  ReleaseOnExit release(ctx);
  const Readers readers = TRY(ctx.ListReadersWithCard());
  if (readers.empty()) return ErrNoCardFound();

  bool unresponsive = false;
  bool succeeded = false;
  for (const auto& reader : readers) {
    auto card = reader->Connect(kShareExclusive, kProtocolsT0T1);
    if (!card) {
      NoteConnectFailure(*reader, card.error(), unresponsive);
      continue;
    }
    // Lives for one pass of the loop, so a card is disconnected before the next reader is
    // connected.
    DisconnectOnExit disconnect(**card);
    if (!CheckCard(**card)) continue;
    auto cplc = GetCPLC(**card, *reader);
    if (!cplc) continue;
    auto id = codec::NewFactoryID(*cplc);
    if (!id) {
      logger::Warn(id.error());
      continue;
    }
    // A callback error is logged and the loop goes on, so one failing card does not keep the
    // others from being visited.
    if (auto r = fn(*reader, **card, *id); !r) {
      logger::Errorf("failed to execute callback function: %v", r.error());
    } else {
      succeeded = true;
      // Cards share the same FF id in this mode and cannot be told apart, so one successful
      // callback is enough.
      if (PromiscuousMode) break;
    }
  }
  // One success outweighs unresponsive readers: if reader 1 does not answer and the callback
  // succeeds on reader 2, the result is success.
  if (succeeded) return {};
  if (unresponsive) {
    logger::Debugf("return error SCARD_W_UNRESPONSIVE_CARD");
    return ErrUnresponsiveCard();
  }
  return {};
}

// `fn` may run twice. If it passes on `ErrUnresponsiveCard` from a command and USB control is
// enabled, the port is restarted and the whole transaction starts again, so it must tolerate a
// repeat after partial work. Other errors, such as a refused select, are returned without a
// restart.
errors::Result<> Execute(const codec::FactoryID& id, const ExecuteFunc& fn) {
  auto result = Attempt(id, fn);
  const auto usb = USBPowerControl;
  if (usb && usb->IsEnabled() && !result &&
      (errors::Is(result.error(), ErrUnresponsiveCard) || errors::Is(result.error(), ErrNoCardFound))) {
    logger::Debugf("handling error: %v", result.error());
    logger::Debugf("will try to restart usb port");
    TryRestartUSB(*usb);
    logger::Debugf("re-executing transaction");
    // The second result replaces the first, and there is no third attempt.
    result = Attempt(id, fn);
    if (!result) logger::Debugf("restarting usb port was useless: %v", result.error());
  }
  return result;
}

}  // namespace quorvel::terminal
